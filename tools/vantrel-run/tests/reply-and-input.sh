# Reads one typed line and the end of input, asks the terminal for the cursor position and
# shows the raw reply.
# The screen is cleared after the read: the typed line may have been echoed before echo was
# turned off.
stty -echo
read -r x
cat >/dev/null # up to the end of the typed input, which comes as the end-of-file character
printf '\033[2J\033[Hgot %s\r\n' "$x"
stty -icanon min 6
printf '\033[3;1H\033[6n'
r=$(dd bs=6 count=1 2>/dev/null)
printf '\033[2;1Hreply%s' "$(printf %s "$r" | od -An -tx1)"
exit 4

# Reads one typed line, asks the terminal for the cursor position and shows the raw reply.
stty -echo
read -r x
printf 'got %s\r\n' "$x"
stty -icanon min 6
printf '\033[3;1H\033[6n'
r=$(dd bs=6 count=1 2>/dev/null)
printf '\033[2;1Hreply%s' "$(printf %s "$r" | od -An -tx1)"
exit 4

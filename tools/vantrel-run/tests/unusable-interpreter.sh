#!/dev/null
echo never printed

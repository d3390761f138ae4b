echo "hi from a script without an interpreter line: $0 $1"

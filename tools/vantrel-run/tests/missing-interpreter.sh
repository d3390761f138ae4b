#!/nonexistent/interpreter
echo never printed

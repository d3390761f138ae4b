// The real graphics hooks of a terminal. Hosts (the headless terminal, the view) call the
// installer on every terminal they make; the terminal then routes Kitty graphics commands
// here and asks for its render snapshot here.
#pragma once

namespace vantrel {

class Terminal;
class KittyGraphics;

// Returns the Kitty graphics state the hooks keep, which lives as long as the terminal and is
// read only under its lock (tests and tools look into it).
KittyGraphics& installGraphicsHooks(Terminal& terminal);

} // namespace vantrel

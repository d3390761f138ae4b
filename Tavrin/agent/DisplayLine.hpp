// Text from outside (workspace and pane titles, agent messages, branch, account and device
// names) shown in one line of the interface. Embedding, override and isolate controls would
// reorder what follows them ("\u202Eexe.txt evil" reads as a harmless name), and a line break
// would spill the text out of its row.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// The text with bidirectional embedding, override and isolate controls (U+202A...U+202E,
// U+2066...U+2069) and the other C0 controls and DEL removed, and each line break (CR LF, LF,
// CR, VT, FF, NEL, U+2028, U+2029) and tab shown as one space. Other bytes pass unchanged.
std::string displayLine(std::string_view text);

} // namespace tavrin

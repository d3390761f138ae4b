// skerrit's command line: `skerrit hook` forwards the agent's hook event to the application
// and prints its decision for the agent; `skerrit notify <message>` asks for the user's
// attention from a pane; `skerrit --version`. In hook mode a problem ends silently with status
// 0, so the agent carries on as if no hook had run, except an event the application did not
// take: that is said on standard error, with kNotTakenExitStatus.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skerrit {

inline constexpr std::string_view kVersionText = "skerrit 0.2.0";
inline constexpr std::size_t kMaxNotifyCharacters = 500;
inline constexpr int kUsageExitStatus = 64;
// Not 2, which would make the agent block the tool the hook ran for.
inline constexpr int kNotTakenExitStatus = 1;

int hookToolMain(int argc, char** argv);
// 0, or kNotTakenExitStatus when the application did not take the event.
int runHook();
// 0 when the application took the message, else 1.
int runNotify(const std::vector<std::string>& words);

// A textual UUID: 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool isUuid(std::string_view text);
// The words joined with single spaces, trimmed of white space and line breaks, "Done" when
// nothing is left, otherwise cut to kMaxNotifyCharacters characters.
std::string notifyMessage(const std::vector<std::string>& words);

} // namespace skerrit

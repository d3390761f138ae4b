// The shell integration's files (Tavrin/sessions/shell), embedded in the program at build time so
// that an installed copy always matches the running application.
#pragma once

#include <string_view>

namespace tavrin::shell_files {

std::string_view bash(); // pellmoor.bash: the rc file a bash pane reads
std::string_view zsh();  // pellmoor.zsh: the .zshrc of a zsh pane's ZDOTDIR

} // namespace tavrin::shell_files

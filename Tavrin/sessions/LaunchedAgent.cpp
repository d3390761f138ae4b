// The process tree behind a hook, read from /proc.
#include "Tavrin/sessions/LaunchedAgent.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

namespace tavrin {

namespace {

std::optional<pid_t> parentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields after its last ")" are fixed.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  long parent = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return std::nullopt;
  return static_cast<pid_t>(parent);
}

std::optional<std::vector<std::string>> argumentsOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\0', begin);
    if (end == std::string::npos) end = text.size();
    arguments.emplace_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return arguments;
}

} // namespace

bool isLaunchedAgent(pid_t agent, pid_t shell, const std::vector<std::string>& launchArguments) {
  if (agent <= 1 || shell <= 1 || launchArguments.empty()) return false;
  if (parentOf(agent) != shell) return false;
  // argv[0] is the login shell's own name; the rest must still be the launch command.
  auto arguments = argumentsOf(shell);
  if (!arguments || arguments->empty()) return false;
  return std::equal(arguments->begin() + 1, arguments->end(), launchArguments.begin(),
                    launchArguments.end());
}

} // namespace tavrin

// Thread naming: one shortening rule for every label of the engine.
#include "Vantrel/core/sync/ThreadName.hpp"

#include <pthread.h>

namespace vantrel {

// The prefix rule is tested first, so a dot after "vantrel-" is kept. "vantrel-io-timers" becomes
// "vt-io-timers", 12 bytes, and is not cut.
std::string threadNameForLabel(std::string_view label) {
  constexpr std::string_view longPrefix = "vantrel-";
  std::string name;
  if (label.substr(0, longPrefix.size()) == longPrefix) {
    name = "vt-" + std::string(label.substr(longPrefix.size()));
  } else if (auto dot = label.rfind('.'); dot != std::string_view::npos) {
    name = "vt-" + std::string(label.substr(dot + 1));
  } else {
    name = std::string(label);
  }
  // Linux rejects a longer name outright instead of shortening it, which would leave the thread's
  // name unchanged.
  if (name.size() > maximumThreadNameLength) {
    name.resize(maximumThreadNameLength);
  }
  return name;
}

void setCurrentThreadName(std::string_view label) {
  const std::string name = threadNameForLabel(label);
  pthread_setname_np(pthread_self(), name.c_str());
}

std::string currentThreadName() {
  char buffer[32] = {};
  // The buffer exceeds the 16 bytes Linux needs for a name and its terminator.
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) {
    return {};
  }
  return buffer;
}

} // namespace vantrel

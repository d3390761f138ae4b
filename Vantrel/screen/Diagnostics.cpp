#include "Vantrel/screen/Diagnostics.hpp"

#include <cstdio>
#include <string>

namespace vantrel {

void reportStorageAssertion(std::string_view message) {
  // One fwrite per line keeps concurrent reports from interleaving mid-line.
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

} // namespace vantrel

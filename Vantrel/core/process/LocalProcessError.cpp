// Descriptions of local-process errors, shown in the terminal when a launch fails.
#include "Vantrel/core/process/LocalProcessError.hpp"

namespace vantrel {

std::string LocalProcessError::description() const {
  switch (kind) {
  case Kind::forkFailed:
    return "forkFailed(" + std::to_string(code) + ")";
  case Kind::writeChannelFailed:
    return "writeChannelFailed(" + std::to_string(code) + ")";
  case Kind::writeFailed:
    return "writeFailed(code: " + std::to_string(code) +
           ", bytesWritten: " + std::to_string(bytesWritten) + ")";
  case Kind::alreadyRunning:
    return "alreadyRunning";
  case Kind::notRunning:
    return "notRunning";
  }
  return "unknown";
}

} // namespace vantrel

// ProtocolError: the protocol's own error texts.
#include "Ossel/protocol/ProtocolError.hpp"

#include "Ossel/protocol/Envelope.hpp"
#include "Ossel/protocol/TextUtil.hpp"

namespace ossel {

ProtocolError ProtocolError::unsupported(std::string_view type) {
  // Curly quotation marks (U+201C, U+201D) around the type; a plain apostrophe in "doesn't".
  std::string message = "This computer doesn't support \u201C";
  message += text::repairUtf8(type);
  message += "\u201D. Update Pellmoor on your computer.";
  return ProtocolError{"unsupported", std::move(message)};
}

ProtocolError ProtocolError::newerVersion(std::int64_t v) {
  std::string message = "Protocol v" + std::to_string(v) + " is newer than this app (v" +
                        std::to_string(Envelope::currentVersion) + "). Update Pellmoor.";
  return ProtocolError{"version", std::move(message)};
}

} // namespace ossel

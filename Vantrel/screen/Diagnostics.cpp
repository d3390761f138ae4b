/*
 * Hands each message straight to the log at a fixed fault level.
 */
#include "Vantrel/screen/Diagnostics.hpp"

#include "Log/Log.hpp"

namespace vantrel {

void reportStorageAssertion(std::string_view message) {
  pellmoor::log::write("vantrel", "storage", pellmoor::log::Level::fault, message);
}

} // namespace vantrel

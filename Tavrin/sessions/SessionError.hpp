// SessionError: the session manager's failures that reach the user.
#pragma once

#include <string_view>

namespace tavrin {

enum class SessionError { helperMissing, unknownSession };

constexpr std::string_view description(SessionError error) {
  switch (error) {
  case SessionError::helperMissing:
    return "The skerrit helper is missing from the app bundle. Reinstall Pellmoor.";
  case SessionError::unknownSession:
    return "That session no longer exists.";
  }
  return {};
}

} // namespace tavrin

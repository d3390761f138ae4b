// AccountError: why an agent account could not be added, with the text the user sees.
#pragma once

#include <string>
#include <variant>

namespace tavrin {

// The constructor that takes a kind is private, so the factories keep each kind matched with its
// message. Equality compares the message too, so two folder failures with different texts are
// unequal.
class AccountError {
public:
  enum class Kind { cannotCreateFolder, emptyName };

  static AccountError cannotCreateFolder(std::string message) {
    return AccountError(Kind::cannotCreateFolder, std::move(message));
  }
  static AccountError emptyName() { return AccountError(Kind::emptyName, {}); }

  Kind kind() const { return _kind; }
  std::string description() const {
    switch (_kind) {
    case Kind::cannotCreateFolder:
      return "Couldn't create the account folder: " + _message;
    case Kind::emptyName:
      return "Give the account a name.";
    }
    // Reached only if _kind holds a value outside the enum.
    return {};
  }

  bool operator==(const AccountError&) const = default;

private:
  AccountError(Kind kind, std::string message) : _kind(kind), _message(std::move(message)) {}

  Kind _kind;
  std::string _message;
};

} // namespace tavrin

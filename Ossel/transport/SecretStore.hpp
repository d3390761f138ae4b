// SecretStore: small values kept as JSON in the user's secret store (the Secret Service over
// D-Bus: GNOME Keyring, KWallet, KeePassXC), one item per service and account, replaced in place
// on every write. Writes go to the default collection; without one to the `login` collection,
// else to a collection of our own, created once (the service prompts for its password). There
// is no clear-text fallback: without a Secret Service every call fails with a status from
// SecretStoreStatus.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Ossel/protocol/WireJson.hpp"
#include "Ossel/transport/Crypto.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ossel {

// The statuses a secret store call can end with besides success, our own codes.
namespace SecretStoreStatus {
constexpr std::int32_t noService = -1;         // no session bus, or no Secret Service on it
constexpr std::int32_t lockedOrDismissed = -2; // the collection is locked or the prompt dismissed
constexpr std::int32_t busFailure = -3;        // any other D-Bus or store failure
constexpr std::int32_t noCollection = -4;      // no collection to write to, and none could be made

struct Entry {
  std::int32_t code;
  std::string_view name;
  std::string_view sentence; // the cause as the user reads it
};
constexpr std::array<Entry, 4> table{
    {{noService, "noService", "No keyring service runs on this desktop."},
     {lockedOrDismissed, "lockedOrDismissed", "The keyring is locked."},
     {busFailure, "busFailure", "The keyring service refused the request."},
     {noCollection, "noCollection",
      "The keyring has no collection to keep secrets in, and creating one failed."}}};
// The name of a code of the table, "" for any other.
constexpr std::string_view name(std::int32_t code) {
  for (const auto& e : table)
    if (e.code == code) return e.name;
  return {};
}
} // namespace SecretStoreStatus

struct SecretStoreError {
  enum class Kind : std::uint8_t { unexpectedStatus, decoding };
  Kind kind = Kind::decoding;
  std::int32_t status = 0; // for unexpectedStatus

  static SecretStoreError unexpectedStatus(std::int32_t s) { return {Kind::unexpectedStatus, s}; }
  static SecretStoreError decoding() { return {Kind::decoding, 0}; }
  // "decoding", or "unexpectedStatus(-2)", for logs.
  std::string describe() const;
  // The cause in one sentence for the user, never a status number: "The keyring is locked."
  std::string sentence() const;
  bool operator==(const SecretStoreError&) const = default;
};

// Cancels the calls of the stores it is given to, from any thread: a call that waits on the
// service, its password prompt included, returns at once with the prompt dismissed, and every
// later call fails at once. Shutdown cancels rather than waits on the desktop.
class SecretStoreCancel {
public:
  SecretStoreCancel();
  ~SecretStoreCancel();
  SecretStoreCancel(const SecretStoreCancel&) = delete;
  SecretStoreCancel& operator=(const SecretStoreCancel&) = delete;

  void cancel();
  bool isCancelled() const;
  // The GCancellable the store's calls take.
  void* cancellable() const { return _cancellable; }

private:
  void* _cancellable;
};

class SecretStore {
public:
  using Done = std::monostate;

  explicit SecretStore(std::string service) : _service(std::move(service)) {}
  const std::string& service() const { return _service; }
  // Every call of this store and of its copies made from now on can be cancelled through
  // `cancel`.
  void setCancel(std::shared_ptr<SecretStoreCancel> cancel) { _cancel = std::move(cancel); }

  // The stored value, or none when the account has no item.
  template <class T>
  Result<std::optional<T>, SecretStoreError> read(std::string_view account) const {
    auto data = readData(account);
    if (!data) return failure(data.error());
    if (!*data) return std::optional<T>();
    const SecretBytes& bytes = **data;
    auto value = wire::decode<T>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!value) return failure(SecretStoreError::decoding());
    return std::optional<T>(std::move(*value));
  }

  // Replaces the account's item, or adds one; a value with no JSON form writes nothing.
  template <class T>
  Result<Done, SecretStoreError> write(const T& value, std::string_view account) const {
    auto json = wire::encode(value);
    if (!json) return failure(SecretStoreError::decoding());
    SecretBytes bytes(asBytes(*json));
    std::fill(json->begin(), json->end(), '\0');
    return writeData(bytes.view(), account);
  }

  // Deleting a missing item succeeds.
  Result<Done, SecretStoreError> remove(std::string_view account) const;

  // The item's bytes as stored.
  Result<std::optional<SecretBytes>, SecretStoreError> readData(std::string_view account) const;
  Result<Done, SecretStoreError> writeData(ByteView data, std::string_view account) const;

  // The label of the collection made when the service has neither a default nor a login one.
  static constexpr std::string_view ownCollectionLabel = "Pellmoor";

private:
  Result<std::string, SecretStoreError> writableCollection(std::string_view account) const;

  std::string _service;
  std::shared_ptr<SecretStoreCancel> _cancel;
};

} // namespace ossel

/*
 * Reads, writes and deletes one secret per account in the desktop's secret service through
 * libsecret's blocking calls. A stored item is found again by the schema together with its service
 * and account attributes, so the three operations have to pass the same set. A GError from any of
 * them ends in failed, which logs it and turns it into a status code for the caller. Finding no
 * item is not an error for a read or a delete.
 */
#include "Ossel/transport/KeychainStore.hpp"

#include "Log/Log.hpp"

#include <libsecret/secret.h>
#include <memory>

namespace ossel {

namespace {

const SecretSchema* schema() {
  // Static, so the returned pointer stays valid for the whole run. With SECRET_SCHEMA_NONE the
  // schema name takes part in matching too, so changing it or an attribute name would leave items
  // already stored unfound.
  static const SecretSchema s = {"org.pellmoor.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// unique_ptr calls its deleter only for a non-null pointer, so a successful call, which leaves the
// error null, never reaches g_error_free.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Gives back the one reference that the lookup or secret_value_new handed to us.
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Our status code for a failed call.
std::int32_t statusOf(const GError* error) {
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
    return SecretStoreStatus::lockedOrDismissed;
  // Has to come before the general G_IO_ERROR test below, which would otherwise report a cancelled
  // call as noService.
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
    return SecretStoreStatus::lockedOrDismissed;
  // These codes mean that nobody answers for the service on the bus. Other D-Bus errors, such as
  // G_DBUS_ERROR_ACCESS_DENIED, fall through to busFailure.
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
       error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
       error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_FILE_NOT_FOUND))
    return SecretStoreStatus::noService;
  // Reaching the bus itself failed (no socket, refused, no address).
  if (error->domain == G_IO_ERROR) return SecretStoreStatus::noService;
  return SecretStoreStatus::busFailure;
}

// A string_view need not end in a nul, but libsecret takes its attribute values as C strings.
// Callers keep the copy in a local so that c_str() stays valid during the call.
std::string nulTerminated(std::string_view s) {
  return std::string(s);
}

// The store's failure with the service's own words, which the status code alone loses. The
// message of a D-Bus error names no secret; the account is kept private.
KeychainError failed(std::string_view operation, std::string_view account, const GError* error) {
  // The error must not be null, since statusOf reads its domain at once; callers test it first.
  const std::int32_t status = statusOf(error);
  pellmoor::log::write("ossel", "keychain", pellmoor::log::Level::error, "secret store call failed",
                       {{"operation", std::string(operation)},
                        {"account", std::string(account), true},
                        {"status", std::string(SecretStoreStatus::name(status))},
                        {"error", error->message ? error->message : ""}});
  return KeychainError::unexpectedStatus(status);
}

} // namespace

std::string KeychainError::describe() const {
  // Only decoding is printed without a number; any other kind shows the stored status.
  if (kind == Kind::decoding) return "decoding";
  return "unexpectedStatus(" + std::to_string(status) + ")";
}

Result<std::optional<SecretBytes>, KeychainError>
KeychainStore::readData(std::string_view account) const {
  std::string a = nulTerminated(account);
  GError* raw = nullptr;
  // The attributes are a variadic list of name and value pairs that the final nullptr ends;
  // without it libsecret would read past the arguments.
  ValuePtr value(secret_password_lookup_binary_sync(
      schema(), nullptr, &raw, "service", _service.c_str(), "account", a.c_str(), nullptr));
  // Takes ownership only after the call, because libsecret fills raw during it.
  ErrorPtr error(raw);
  if (error) return failure(failed("read", account, error.get()));
  // Tested after the error, as a failed lookup returns null too. Null with no error means no such
  // item, which is a success holding an empty optional.
  if (!value) return std::optional<SecretBytes>();
  gsize length = 0;
  // The length comes from the value itself, so binary data with zero bytes in it is read whole.
  const gchar* data = secret_value_get(value.get(), &length);
  return std::optional<SecretBytes>(
      SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(data), length)));
}

Result<KeychainStore::Done, KeychainError>
KeychainStore::writeData(ByteView data, std::string_view account) const {
  std::string a = nulTerminated(account);
  // The label is only what a keyring viewer shows; lookups go by the attributes.
  std::string label = _service + " " + a;
  // secret_value_new copies the bytes and takes an explicit length, so data needs no ending nul.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                  static_cast<gssize>(data.size()), "application/json"));
  GError* raw = nullptr;
  // Stores into the default collection, replacing an item with the same attributes.
  gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw, "service",
      _service.c_str(), "account", a.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return failure(failed("write", account, error.get()));
  // Not stored, yet no error given: reported as locked or dismissed, and without a log line
  // because failed is not called.
  if (!stored)
    return failure(KeychainError::unexpectedStatus(SecretStoreStatus::lockedOrDismissed));
  return Done{};
}

Result<KeychainStore::Done, KeychainError> KeychainStore::remove(std::string_view account) const {
  std::string a = nulTerminated(account);
  GError* raw = nullptr;
  // False without an error means nothing matched, which is success here.
  secret_password_clear_sync(schema(), nullptr, &raw, "service", _service.c_str(), "account",
                             a.c_str(), nullptr);
  ErrorPtr error(raw);
  // Only the error decides the outcome, so deleting the same account twice succeeds both times.
  if (error) return failure(failed("delete", account, error.get()));
  return Done{};
}

} // namespace ossel

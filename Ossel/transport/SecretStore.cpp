/*
 * Keeps secrets in the desktop's Secret Service through libsecret, each item found by its service
 * and account attributes. Reading and deleting go through findItems, which searches every
 * collection; writing first settles on one collection in writableCollection and stores there. A
 * GError from a search, store or delete is turned into one of our status codes by statusOf and
 * logged before it is returned. The calls block, possibly while the user answers a prompt, and a
 * SecretStoreCancel shared with the store can end them from another thread.
 */
#include "Ossel/transport/SecretStore.hpp"

#include "Log/Log.hpp"

#include <libsecret/secret.h>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace ossel {

namespace {

const SecretSchema* schema() {
  // Static, because libsecret is handed a pointer to it. The name and both attributes take part in
  // matching, so changing any of them makes items already stored impossible to find. The entry
  // with a null name ends the attribute list.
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

// A unique_ptr does not call its deleter on null, so an ErrorPtr may wrap a GError that was never
// set, and testing it tells whether the call failed.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Our status code for a failed call.
std::int32_t statusOf(const GError* error) {
  // GError codes are numbered separately in each domain, so a code means nothing until its domain
  // has been compared.
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
    return SecretStoreStatus::lockedOrDismissed;
  // Cancelling is a G_IO_ERROR as well and must be picked out before the wider test below, which
  // would report it as a missing service.
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
    return SecretStoreStatus::lockedOrDismissed;
  // Here the bus may be running, but nothing on it owns or can start the service.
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

std::string nulTerminated(std::string_view s) {
  // A string_view need not end in a NUL, while libsecret takes C strings, so callers keep this
  // copy alive for as long as they use its c_str().
  return std::string(s);
}

void logFailure(std::string_view operation, std::string_view account, std::int32_t status,
                std::string_view message) {
  // A desktop without a Secret Service is a state of the session, not a failed call.
  const auto level = status == SecretStoreStatus::noService ? pellmoor::log::Level::warning
                                                            : pellmoor::log::Level::error;
  pellmoor::log::write("ossel", "secrets", level, "secret store call failed",
                       {{"operation", std::string(operation)},
                        {"account", std::string(account), true},
                        {"status", std::string(SecretStoreStatus::name(status))},
                        {"error", std::string(message)}});
}

// The store's failure with the service's own words, which the status code alone loses. The
// message of a D-Bus error names no secret; the account is kept private.
SecretStoreError failed(std::string_view operation, std::string_view account, const GError* error) {
  const std::int32_t status = statusOf(error);
  // A null message is replaced, since a string_view cannot be made from a null pointer.
  logFailure(operation, account, status, error->message ? error->message : "");
  return SecretStoreError::unexpectedStatus(status);
}

SecretStoreError lockedItem(std::string_view operation, std::string_view account) {
  // A search that finds a locked item succeeds and leaves no GError, so the status is set here
  // instead of coming from statusOf.
  logFailure(operation, account, SecretStoreStatus::lockedOrDismissed, "the item is locked");
  return SecretStoreError::unexpectedStatus(SecretStoreStatus::lockedOrDismissed);
}

// The items of one service and account in every collection, with unlocking asked for (the
// service may prompt the user). Items that stay locked are listed too, so that a locked
// keyring is told apart from a missing item.
class ItemList {
public:
  ItemList() = default;
  explicit ItemList(GList* items) : _items(items) {}
  // Empties the source, so that the list and its item references are released once.
  ItemList(ItemList&& other) noexcept : _items(std::exchange(other._items, nullptr)) {}
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(_items, g_object_unref); }

  // Has no early stop: a callback that is done must return at once on the remaining items. The
  // items belong to the list and are valid only while it lives.
  template <class F> void forEach(F&& f) const {
    for (GList* l = _items; l; l = l->next) f(SECRET_ITEM(l->data));
  }

private:
  GList* _items = nullptr;
};

Result<ItemList, SecretStoreError> findItems(const std::string& service, const std::string& account,
                                             SecretSearchFlags extra, std::string_view operation,
                                             GCancellable* cancellable) {
  // GLib requires the error pointer to be null before each call that may set it.
  GError* raw = nullptr;
  SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &raw);
  if (!secretService) {
    ErrorPtr error(raw);
    return failure(failed(operation, account, error.get()));
  }
  GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
  // Without SECRET_SEARCH_ALL the service's answer is cut to a single match, which could be a
  // locked item hiding a readable one.
  const auto flags =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra);
  GList* items =
      secret_service_search_sync(secretService, schema(), attributes, flags, cancellable, &raw);
  // Released before the error is looked at, so that both ways out have let go of the attributes
  // and the service.
  g_hash_table_unref(attributes);
  g_object_unref(secretService);
  ErrorPtr error(raw);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return failure(failed(operation, account, error.get()));
  }
  // No match is a null list, not a failure: readData turns it into an empty optional and remove
  // into success.
  return ItemList(items);
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;

std::string pathOf(SecretCollection* collection) {
  // The proxy owns this text; the copy lets callers release the collection and keep the path.
  return g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
}

// A D-Bus property of the Secret Service or one of its objects, asked afresh: the library's
// proxies keep what they read first, and miss a collection made since.
GVariant* property(SecretService* service, const char* path, const char* interface,
                   const char* name, GCancellable* cancellable) {
  // No error is asked for, so a failed call shows only as null. The timeout of -1 is the D-Bus
  // default.
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)),
      g_dbus_proxy_get_name(G_DBUS_PROXY(service)), path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
      cancellable, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Unpacking "v" gives a new reference, so value outlives the reply and the caller has to unref
  // it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Every collection's object path and label.
std::vector<std::pair<std::string, std::string>> collections(SecretService* service,
                                                             GCancellable* cancellable) {
  std::vector<std::pair<std::string, std::string>> out;
  GVariant* paths = property(service, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                             "Collections", cancellable);
  // A list that cannot be read counts as no collections.
  if (!paths) return out;
  if (g_variant_is_of_type(paths, G_VARIANT_TYPE("ao"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, paths);
    const gchar* path = nullptr;
    // "&o" lends the path out of the variant instead of copying it, so it must be copied into the
    // result before paths is released.
    while (g_variant_iter_next(&iter, "&o", &path)) {
      // A collection whose label cannot be read stays in the list with an empty one, as it can
      // still be recognised as the login collection by its path.
      std::string label;
      if (GVariant* value =
              property(service, path, "org.freedesktop.Secret.Collection", "Label", cancellable)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
          label = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
      }
      out.emplace_back(path, std::move(label));
    }
  }
  g_variant_unref(paths);
  return out;
}

bool isLoginCollection(std::string_view path) {
  // Goes by the end of the object path and not by the label, which is display text.
  return path.ends_with("/collection/login");
}

void logCollection(std::string_view why, const std::string& path) {
  pellmoor::log::write("ossel", "secrets", pellmoor::log::Level::info, std::string(why),
                       {{"collection", path}});
}

GCancellable* cancellableOf(const std::shared_ptr<SecretStoreCancel>& cancel) {
  // The pointer is borrowed, so the SecretStoreCancel must be held for the whole call. Null means
  // the call cannot be cancelled.
  return cancel ? G_CANCELLABLE(cancel->cancellable()) : nullptr;
}

} // namespace

// Holds the one reference that the destructor gives back.
SecretStoreCancel::SecretStoreCancel() : _cancellable(g_cancellable_new()) {}

SecretStoreCancel::~SecretStoreCancel() {
  g_object_unref(_cancellable);
}

void SecretStoreCancel::cancel() {
  // May be called while another thread waits in a store call, which then fails with a cancelled
  // error that statusOf maps to lockedOrDismissed. The state stays set: nothing here resets it, so
  // later calls with the same object fail too.
  g_cancellable_cancel(G_CANCELLABLE(_cancellable));
}

bool SecretStoreCancel::isCancelled() const {
  return g_cancellable_is_cancelled(G_CANCELLABLE(_cancellable));
}

// The default collection, else `login`, else our own (made here once). Many desktops outside a
// full GNOME session have a Secret Service without a default alias.
Result<std::string, SecretStoreError>
SecretStore::writableCollection(std::string_view account) const {
  GCancellable* cancellable = cancellableOf(_cancel);
  GError* raw = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &raw));
  if (!service) {
    ErrorPtr error(raw);
    return failure(failed("write", account, error.get()));
  }
  // No default alias gives null without an error, so the error is tested first and a null alias
  // simply leads on to the search below.
  CollectionPtr alias(secret_collection_for_alias_sync(service.get(), "default",
                                                       SECRET_COLLECTION_NONE, cancellable, &raw));
  if (ErrorPtr error(raw); error) return failure(failed("write", account, error.get()));
  if (alias) return pathOf(alias.get());

  // Takes the first match of each sort and chooses only after the whole list is read, so login
  // wins even when our own collection is listed before it. Finding our own by its label is what
  // keeps a second write from creating another.
  std::optional<std::string> login, own;
  for (const auto& [path, label] : collections(service.get(), cancellable)) {
    if (!login && isLoginCollection(path)) login = path;
    if (!own && label == ownCollectionLabel) own = path;
  }
  if (login) return *login;
  if (own) return *own;

  const std::string label(ownCollectionLabel);
  // The null alias means the new collection is not made the default one; later calls find it by
  // label.
  CollectionPtr created(secret_collection_create_sync(
      service.get(), label.c_str(), nullptr, SECRET_COLLECTION_CREATE_NONE, cancellable, &raw));
  ErrorPtr error(raw);
  if (error) {
    std::int32_t status = statusOf(error.get());
    // A general failure at this step means there is nowhere to write, so it gets the more telling
    // code. A missing service or a cancelled call keeps its own.
    if (status == SecretStoreStatus::busFailure) status = SecretStoreStatus::noCollection;
    logFailure("create collection", account, status, error->message ? error->message : "");
    return failure(SecretStoreError::unexpectedStatus(status));
  }
  if (!created) {
    // The service's prompt for the new collection's password was dismissed.
    logFailure("create collection", account, SecretStoreStatus::noCollection, "prompt dismissed");
    return failure(SecretStoreError::unexpectedStatus(SecretStoreStatus::noCollection));
  }
  logCollection("no default or login collection; created one", pathOf(created.get()));
  return pathOf(created.get());
}

std::string SecretStoreError::describe() const {
  if (kind == Kind::decoding) return "decoding";
  return "unexpectedStatus(" + std::to_string(status) + ")";
}

namespace {
std::string sentenceOf(std::int32_t code) {
  // A code missing from the table gives an empty string, which sentence() replaces with the text
  // for busFailure.
  for (const auto& e : SecretStoreStatus::table)
    if (e.code == code) return std::string(e.sentence);
  return {};
}
} // namespace

std::string SecretStoreError::sentence() const {
  if (kind == Kind::decoding) return "The keyring holds an item that cannot be read.";
  auto text = sentenceOf(status);
  return text.empty() ? sentenceOf(SecretStoreStatus::busFailure) : text;
}

// An empty optional means that no item was found with a secret to give; a locked item or a failed
// call is an error instead, so a caller can tell "nothing stored" from "cannot look".
Result<std::optional<SecretBytes>, SecretStoreError>
SecretStore::readData(std::string_view account) const {
  const std::string a = nulTerminated(account);
  // SECRET_SEARCH_LOAD_SECRETS fetches the secrets along with the items; without it
  // secret_item_get_secret below could return null for an item that has one.
  auto items = findItems(_service, a, SECRET_SEARCH_LOAD_SECRETS, "read", cancellableOf(_cancel));
  if (!items) return failure(items.error());
  std::optional<SecretBytes> found;
  bool locked = false;
  items->forEach([&](SecretItem* item) {
    // The first readable item wins, in the order the service lists them.
    if (found) return;
    // Only noted, as a later match in another collection may still be readable.
    if (secret_item_get_locked(item)) {
      locked = true;
      return;
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return;
    gsize length = 0;
    // The bytes belong to value and are valid only while it is held. The length comes from the
    // service, so a NUL inside the secret does not cut it short.
    const gchar* data = secret_value_get(value.get(), &length);
    found = SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(data), length));
  });
  // With one locked and one readable match the secret is returned; the error is for when locked
  // items were all that could have held it.
  if (!found && locked) return failure(lockedItem("read", account));
  return found;
}

Result<SecretStore::Done, SecretStoreError> SecretStore::writeData(ByteView data,
                                                                   std::string_view account) const {
  std::string a = nulTerminated(account);
  // The collection is named outright because the default alias may not exist.
  auto collection = writableCollection(account);
  if (!collection) return failure(collection.error());
  // For people looking through their keyring; searches go by the attributes and never by this
  // text.
  std::string label = _service + " " + a;
  // The explicit size lets the data hold NUL bytes and needs no terminator.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                  static_cast<gssize>(data.size()), "application/json"));
  GError* raw = nullptr;
  // Replaces an item with the same attributes; a locked collection is unlocked first (prompt).
  gboolean stored = secret_password_store_binary_sync(
      schema(), collection->c_str(), label.c_str(), value.get(), cancellableOf(_cancel), &raw,
      "service", _service.c_str(), "account", a.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return failure(failed("write", account, error.get()));
  // Nothing stored and no error set is taken as a prompt the user dismissed.
  if (!stored)
    return failure(SecretStoreError::unexpectedStatus(SecretStoreStatus::lockedOrDismissed));
  return Done{};
}

Result<SecretStore::Done, SecretStoreError> SecretStore::remove(std::string_view account) const {
  const std::string a = nulTerminated(account);
  GCancellable* cancellable = cancellableOf(_cancel);
  auto items = findItems(_service, a, SECRET_SEARCH_NONE, "delete", cancellable);
  if (!items) return failure(items.error());
  // Deleting a missing item succeeds; a locked one is not deleted and says so.
  std::optional<SecretStoreError> problem;
  // Goes through every match, so copies in several collections are deleted together. The first
  // problem stops the work, but items deleted before it stay deleted, and a repeated call goes on
  // with what is left.
  items->forEach([&](SecretItem* item) {
    if (problem) return;
    if (secret_item_get_locked(item)) {
      problem = lockedItem("delete", account);
      return;
    }
    // A fresh pointer for each item, as the ErrorPtr below takes over whatever this one receives.
    GError* raw = nullptr;
    secret_item_delete_sync(item, cancellable, &raw);
    ErrorPtr error(raw);
    if (error) problem = failed("delete", account, error.get());
  });
  if (problem) return failure(*problem);
  return Done{};
}

} // namespace ossel

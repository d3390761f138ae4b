// Calls to the Secret Service itself over D-Bus, so tests check what the store did without
// going through the store's own library.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ossel::testing {

// Asks the Secret Service itself over D-Bus, so the checks do not go through the store's library.
inline GVariant* callService(const char* method, GVariant* parameters, const char* replyType) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      method, parameters, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return reply;
}

// The object paths of the items of one service and account, over every collection.
inline std::vector<std::string> itemPaths(const std::string& service, const std::string& account) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
  std::vector<std::string> out;
  GVariant* reply = callService("SearchItems", g_variant_new("(a{ss})", &attributes), "(aoao)");
  if (!reply) return out;
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(reply, "(aoao)", &unlocked, &locked);
  for (GVariantIter* iter : {unlocked, locked}) {
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "&o", &path)) out.emplace_back(path);
    g_variant_iter_free(iter);
  }
  g_variant_unref(reply);
  return out;
}

inline std::string defaultCollectionPath() {
  GVariant* reply = callService("ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (!reply) return {};
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(reply);
  return out;
}

// Points the "default" alias at a collection, or at none with "/".
inline bool setDefaultAlias(const std::string& collection) {
  GVariant* reply =
      callService("SetAlias", g_variant_new("(so)", "default", collection.c_str()), "()");
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Locks a collection; nobody can answer the unlock prompt unless a test queues an answer.
inline bool lockCollection(const std::string& collection) {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&objects, "o", collection.c_str());
  GVariant* reply = callService("Lock", g_variant_new("(ao)", &objects), "(aoo)");
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

} // namespace ossel::testing

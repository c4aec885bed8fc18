/*
 * Asks the bus daemon first whether the name has an owner and, only when it has none, whether it
 * is among the names the bus can start, so a running service costs one call.
 */
#include "shell/bus_name.hpp"

namespace molvane::shell {

bool bus_name_present(GDBusConnection* bus, const char* name) {
  auto ask = [&](const char* method, GVariant* params, const GVariantType* type) {
    // A failed call leaves the reply null, which both callers read as not present; the error is
    // freed and its reason dropped.
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, params, type, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_clear_error(&error);
    return reply;
  };
  bool present = false;
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"))) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    present = has;
    g_variant_unref(owned);
  }
  if (present) return true;
  if (GVariant* names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
    GVariantIter* iter = nullptr;
    const gchar* each = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (!present && g_variant_iter_next(iter, "&s", &each)) present = g_strcmp0(each, name) == 0;
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  return present;
}

}  // namespace molvane::shell

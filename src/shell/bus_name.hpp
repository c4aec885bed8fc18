#pragma once
// Whether a service can be reached on a D-Bus connection, asked of the bus daemon.
#include <gio/gio.h>

namespace molvane::shell {

// Whether `name` has an owner on `bus`, or the bus can start one for it. The bus daemon answers both
// questions itself (each within two seconds), so this never waits on the service.
bool bus_name_present(GDBusConnection* bus, const char* name);

}  // namespace molvane::shell

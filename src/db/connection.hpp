#pragma once
// What every engine's connector shares: the read-only guard and the rule for a stored host.
#include <string>
#include <string_view>

namespace molvane::db {

// Whether a statement runs under the read-only guard.
enum class ReadGuard { off, on };

// A host as stored in a connection: a name, an IPv4 address or a bracketed IPv6 address; empty means
// the default host. Anything that could change a connection string ("@", "/", "?", "#", "&", white
// space, ...) is refused. Shared by every connector.
bool valid_db_host(std::string_view host);
// "Invalid database host" in the interface language.
std::string invalid_host_text();

}  // namespace molvane::db

#pragma once
// What every engine's connector shares: the read-only guard, the rule for a stored host and the
// wait on a connecting socket that a stop ends.
#include <chrono>
#include <stop_token>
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

// How a wait on a connecting socket came out.
enum class SocketWait { ready, stopped, timed_out };
// Waits until `fd` is ready for `events` (poll's; what came is put in `came` when given), the stop is
// asked or `deadline` passes; a stop is seen within a tenth of a second.
SocketWait wait_socket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                       const std::stop_token& stop, short* came = nullptr);
// "Stopped, as you asked": what a connection stopped on its way answers.
std::string connect_stopped_text();

}  // namespace molvane::db

#include "db/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "frame/i18n.hpp"

namespace molvane::db {

bool valid_db_host(std::string_view host) {
  if (host.empty()) return true;
  if (host.size() > 255) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
  }
  bool only_digits_and_dots = true;
  for (char c : host) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.' && c != '_') return false;
    if (!(c >= '0' && c <= '9') && c != '.') only_digits_and_dots = false;
  }
  if (host.front() == '-' || host.front() == '.' || host.find("..") != std::string_view::npos) return false;
  if (only_digits_and_dots) {
    // Something like "1.2.3" would be read as an address by some resolvers and a name by others.
    std::string text(host);
    in_addr addr{};
    return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
  }
  return true;
}

std::string invalid_host_text() { return tr("ที่อยู่โฮสต์ของฐานข้อมูลไม่ถูกต้อง", "Invalid database host"); }

}  // namespace molvane::db

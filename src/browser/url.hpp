#pragma once
// Web addresses read by the WHATWG URL rules for the schemes the browser tools meet: the special
// schemes (http, https, ws, wss, ftp) and file. Other schemes are not read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace molvane {

// A parsed address, each part in its serialized (percent-encoded) form.
struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // empty when none
  std::string password;  // empty when none
  // A domain in lower case, a dotted IPv4 address or an IPv6 address in brackets ("[::1]"). For a file
  // address without a host it is empty.
  std::string host;
  std::optional<uint16_t> port;         // none when absent or the scheme's default port
  std::string path;                     // always begins with "/"; dot segments resolved
  std::optional<std::string> query;     // without its "?"
  std::optional<std::string> fragment;  // without its "#"
};

// Reads an absolute address; the error says why it cannot be read.
Result<Url> parse_url(std::string_view input);
// The address as text (the URL's href).
std::string serialize_url(const Url& url);
// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21), else none.
std::optional<uint16_t> default_port(std::string_view scheme);
// The host without the brackets of an IPv6 address.
std::string host_without_brackets(const Url& url);

// "file://" and the absolute path percent-encoded as a URL path.
std::string file_url_from_path(const std::filesystem::path& absolute);
// The local path a file address names: a file address with no host or the host "localhost", its path
// percent-decoded. None for other addresses and for a path holding a NUL byte.
std::optional<std::filesystem::path> file_url_path(const Url& url);

// A web page of this machine: an http or https address whose host is localhost, 127.0.0.1, ::1 or a
// name ending in ".localhost".
bool is_local_web_url(std::string_view address);

}  // namespace molvane

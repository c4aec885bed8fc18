#pragma once
// The one seam for outgoing HTTP calls: an interface, and the libcurl client behind it (TLS, the
// proxies of the environment, a time limit per call). Tests put a double from tests/support in its
// place.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace molvane {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty
  int64_t timeout_ms = 30'000;
  // Reading stops after this many bytes of the body (0: no limit); the answer is then `truncated`.
  size_t max_body_bytes = 0;
  // Redirects are not followed unless they lead to https addresses (at most 5 of them).
  enum class Redirects { none, https_only };
  Redirects redirects = Redirects::none;
  // Once a stop is asked here the call ends within about a second, as a failure.
  std::stop_token stop;
  // A certificate file trusted instead of the system's (empty: the system's).
  std::string ca_file;
  // Called per received chunk of a 2xx answer's body with the bytes so far and the announced length
  // (an error page is no progress).
  std::function<void(uint64_t received, std::optional<uint64_t> length)> on_chunk;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  bool truncated = false;  // the body stopped at the request's max_body_bytes

  // The first value of a header (name in any case), or empty text.
  std::string header(std::string_view name) const;
};

// The standard reason phrase of a status ("Not Found" for 404), or "<unknown status code>".
std::string_view http_reason_phrase(int status);

// Empty when libcurl reads `url` as an address, else why not (one line).
Result<void> check_url(const std::string& url);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The answer, whatever its status; an error (one line) only when none came: a bad address, no
  // connection, a TLS failure, the time limit.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// The real one, on libcurl. Thread-safe: each call has a handle of its own.
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient();
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;
  Result<HttpResponse> send(const HttpRequest& request) override;
};

}  // namespace molvane

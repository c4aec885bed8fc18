/*
 * Carries out HTTP requests through libcurl and gathers status, headers and body into one
 * response. Each send sets up a new handle, then curl_easy_perform runs the transfer on the
 * calling thread and hands data back through C callbacks. Those get their state as void pointers
 * to objects in send's frame or in the request, so these must stay put until the transfer ends. A
 * callback can end the transfer by its return value, and send reads the curl code to tell a stop
 * or a cut body from a failure.
 */
#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/text.hpp"

namespace molvane {

// Only the wanted name is lowered, because on_header stores the names in lower case already. A
// header that is there but empty gives the same result as a missing one.
std::string HttpResponse::header(std::string_view name) const {
  std::string wanted = ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return v;
  return {};
}

namespace {

// What on_body needs from one chunk to the next. The pointers are borrowed, and send fills the
// fields by position, so their order matters.
struct BodySink {
  std::string* body;
  size_t max = 0;  // 0: no limit
  bool truncated = false;
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
};

// Any return value other than the number of bytes offered makes libcurl end the transfer with
// CURLE_WRITE_ERROR.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  // With max 10 and 8 bytes held, a chunk of 5 makes 13: 2 bytes are kept and the transfer ends. A
  // body of exactly 10 passes and is not marked truncated. The body never grows past max, so the
  // subtraction below cannot wrap.
  if (sink->max && sink->body->size() + n > sink->max) {
    // Keep what fits and end the transfer: a body larger than the caller takes is never read whole.
    sink->body->append(data, sink->max - sink->body->size());
    sink->truncated = true;
    return 0;
  }
  sink->body->append(data, n);
  if (sink->request->on_chunk) {
    // libcurl writes this value through a pointer to long, so the type must not be narrowed to
    // int.
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      // libcurl gives -1 when the peer announced no length; the callback then gets no length
      // instead of a wrong one.
      curl_off_t length = -1;
      curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      sink->request->on_chunk(sink->body->size(),
                              length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
    }
  }
  return n;
}

// One header line at a time, the status lines of interim answers and redirects included: a new
// status line starts the list again, so the headers are those of the final answer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits, so "X: a:b" keeps "a:b" as its value. The line sits in
    // libcurl's buffer just for this call, hence the copies. The blank line that ends the headers
    // has no colon and is passed over.
    headers->emplace_back(ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// libcurl asks at least once a second, also while the peer sends nothing; non-zero ends the call.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl turns the non-zero result into CURLE_ABORTED_BY_CALLBACK, which send reports as
  // "stopped".
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// The environment's no-proxy list with this computer's own addresses added: a call to a local peer
// never leaves the computer through a proxy, and neither does what it carries.
std::string no_proxy_list() {
  const char* given = std::getenv("no_proxy");
  // The lower-case name wins; when it is set but empty, it counts as not set.
  if (!given || !*given) given = std::getenv("NO_PROXY");
  std::string list = given ? given : "";
  // libcurl takes "*" as "no proxy for any host" only when it stands alone, so nothing may be
  // added to it.
  if (trim(list) == "*") return "*";
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

}  // namespace

// The views point at string literals and stay valid for the whole run. Codes match exactly: 299
// gets the default text, not that of 200.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

// Parses only, without any look-up or connection. With flags 0 a text without a scheme is refused
// instead of guessed at. The limit to http and https is set in send, not here. Should curl_url
// give null, curl_url_set answers with an error code, so that ends as a failure too.
Result<void> check_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return ok();
}

// libcurl counts these calls, so clients may overlap as long as each set-up is matched by one
// clean-up in the destructor.
CurlHttpClient::CurlHttpClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }
CurlHttpClient::~CurlHttpClient() { curl_global_cleanup(); }

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& request) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("the HTTP client could not be set up");
  // libcurl keeps just the pointer to this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    // The append copies the line and returns the head of the list; release hands the old head over
    // without freeing it.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  HttpResponse response;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // This changes only the method word that is sent. How libcurl treats the bodies depends on the
  // options below: without NOBODY, a HEAD call would wait for the announced body.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // A write without a body still says so (Content-Length: 0); else the peer waits for one that never comes.
  const bool writes = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (!request.body.empty() || writes) {
    // The body is not copied, so the request must stay unchanged during the call. The explicit
    // size lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // Nothing sent has no kind, unless the caller names one: curl would name a form.
  const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const auto& h) { return ascii_lower(h.first) == "content-type"; });
  // A name with nothing after the colon tells libcurl to leave its own header out. This must come
  // before the list is handed over, since appending to an empty list makes a new head.
  if (request.body.empty() && writes && !typed) headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // The limit covers the whole call, name look-up and connecting included; 0 would mean no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for name look-ups
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Setting this option replaces the environment's list inside libcurl, which is why no_proxy_list
  // starts from that list.
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl follows nothing by default, so with `none` a 302 comes back as the answer. With
  // `https_only`, a redirect to plain http or a sixth one fails the call.
  if (request.redirects == HttpRequest::Redirects::https_only) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (request.stop.stop_possible()) {
    // A stop asked beforehand ends the call before anything is connected.
    if (request.stop.stop_requested()) return fail("stopped");
    // Progress calls are off by default; without this line on_progress would not run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request.stop);
  }
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  BodySink sink{&response.body, request.max_body_bytes, false, c, &request};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("stopped");
  // A write error is accepted only when on_body cut the body itself. Status and headers are
  // complete by then, since they come before the body.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) return fail(curl_easy_strerror(rc));
  response.truncated = sink.truncated;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A 404 or 500 gets here too: only transfer failures become errors, so callers must look at the
  // status.
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace molvane

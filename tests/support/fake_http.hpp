#pragma once
// A test double for the HTTP client: records every request and answers from the test's script; a
// 2xx body is reported to the request's on_chunk as one chunk.
#include <functional>
#include <mutex>
#include <vector>

#include "core/http.hpp"

namespace molvane::test_support {

class ScriptedHttpClient final : public HttpClient {
 public:
  using Answer = std::function<Result<HttpResponse>(const HttpRequest&)>;
  // With no answer set, every request gets a 404 with an empty body.
  explicit ScriptedHttpClient(Answer answer = {}) : answer_(std::move(answer)) {}

  Result<HttpResponse> send(const HttpRequest& request) override {
    Answer answer;
    {
      std::lock_guard g(mutex_);
      requests_.push_back(request);
      answer = answer_;
    }
    if (!answer) return HttpResponse{.status = 404};
    auto got = answer(request);
    // The body arrives as one chunk, as a small answer does from the real client.
    if (got && request.on_chunk && got->status >= 200 && got->status <= 299 && !got->truncated) {
      std::optional<uint64_t> length;
      if (auto announced = got->header("content-length"); !announced.empty()) length = std::stoull(announced);
      request.on_chunk(got->body.size(), length);
    }
    return got;
  }
  std::vector<HttpRequest> requests() {
    std::lock_guard g(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  Answer answer_;
  std::vector<HttpRequest> requests_;
};

}  // namespace molvane::test_support

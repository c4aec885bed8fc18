#pragma once
// A test double for the HTTP client: records every request and answers from the test's script.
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
    return answer(request);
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

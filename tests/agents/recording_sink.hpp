/*
 * Stores what a reader hands to its sink in plain fields that a test can compare afterwards. A
 * test fixture derives from RecordingSink, builds its turn with sink(), feeds the reader and then
 * looks at the fields. The nested Recorder is the sink itself and keeps no data of its own: it
 * writes through a reference into the fixture. Some fields work the other way, as answers the test
 * sets beforehand, such as the stop state, the clock and the price function.
 */
#pragma once
// A reader sink that records everything a reader hands on, for the readers' tests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/parse.hpp"
#include "core/json.hpp"
#include "support/manual_clock.hpp"

namespace molvane::agents::reader_testing {

// One append call. The number append returned for it is its index in logged plus one.
struct Logged {
  std::string kind;
  std::string text;
  Json data;
};

// Owns its strings, since save_quota receives only views.
struct SavedQuota {
  std::string provider;
  std::string account;
  std::vector<QuotaWindow> windows;
  std::optional<bool> overage;
};

class RecordingSink : public ::testing::Test {
 protected:
  // Records everything the reader hands on into the fixture; the tally is the member's running
  // totals.
  class Recorder final : public ReaderSink {
   public:
    explicit Recorder(RecordingSink& t) : t_(t) {}
    uint64_t append(std::string_view kind, std::string text, Json data) override {
      t_.logged.push_back({std::string(kind), std::move(text), std::move(data)});
      // The size after the push, so records are numbered from 1.
      return static_cast<uint64_t>(t_.logged.size());
    }
    void live(std::string_view kind, std::string_view text) override {
      t_.live.push_back(std::string(kind) + ":" + std::string(text));
    }
    void set_context(uint64_t tokens) override { t_.context = tokens; }
    void count_tool_call() override { ++t_.tool_calls; }
    void set_model(std::string m) override { t_.model = std::move(m); }
    // Missing keys count as zero, so the tally may start as an empty object. Calls with 1000 and
    // 500 input tokens leave input_tokens at 1500 and turns at 2.
    UsageTotals add_usage(double cost, uint64_t input, uint64_t output) override {
      Json& tally = t_.tally;
      tally["cost_usd"] = tally.value("cost_usd", 0.0) + cost;
      tally["input_tokens"] = tally.value("input_tokens", uint64_t{0}) + input;
      tally["output_tokens"] = tally.value("output_tokens", uint64_t{0}) + output;
      tally["turns"] = tally.value("turns", uint64_t{0}) + 1;
      return UsageTotals{.totals = tally, .model = t_.model};
    }
    std::optional<Json> change_todos(const std::function<void(Json&)>& change) override {
      // The change works on the fixture's list in place, so later calls build on it.
      change(t_.todos);
      return t_.todos;
    }
    TurnStop stop() override { return t_.stop; }
    void remember_session(config::Provider p, std::string_view id, std::string_view account) override {
      // Both separators are written even when the account is empty: "gemini c-1 " ends in a space.
      t_.sessions.push_back(std::string(config::provider_word(p)) + " " + std::string(id) + " " + std::string(account));
    }
    void save_quota(std::string_view p, std::string_view a, std::vector<QuotaWindow> w,
                    std::optional<bool> o) override {
      t_.quotas.push_back({std::string(p), std::string(a), std::move(w), o});
    }
    std::optional<ModelPrice> openrouter_price(std::string_view model) override {
      // Calling an empty std::function throws, so a test that sets no price gets no price instead.
      return t_.price ? t_.price(model) : std::nullopt;
    }
    void add_openrouter_spend(std::string_view model, uint64_t input, uint64_t output) override {
      if (t_.spend) t_.spend(model, input, output);
    }
    const Clock& clock() const override { return *t_.clock; }

   private:
    RecordingSink& t_;
  };

  ReaderSink& sink() { return recorder; }

  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (auto& e : logged) out.push_back(e.kind);
    return out;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
  std::vector<Logged> logged;
  std::vector<std::string> live;
  std::vector<SavedQuota> quotas;
  uint64_t context = 0;
  int tool_calls = 0;
  std::string model;
  Json tally = Json::object();
  Json todos = Json::array();  // as a new run state holds it
  TurnStop stop = TurnStop::none;
  std::vector<std::string> sessions;
  // OpenRouter prices and spending; empty: no price, the spending goes nowhere.
  std::function<std::optional<ModelPrice>(std::string_view model)> price;
  std::function<void(std::string_view model, uint64_t input, uint64_t output)> spend;
  // Bound to this fixture by reference, so the sink must not be used after the test object is
  // gone.
  Recorder recorder{*this};
};

}  // namespace molvane::agents::reader_testing

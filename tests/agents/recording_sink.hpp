#pragma once
// A reader sink that records everything a reader hands on, for the readers' tests.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/parse.hpp"
#include "core/json.hpp"
#include "support/manual_clock.hpp"

namespace molvane::agents::reader_testing {

struct Logged {
  std::string kind;
  std::string text;
  Json data;
};

struct SavedQuota {
  std::string provider;
  std::string account;
  std::vector<QuotaWindow> windows;
  std::optional<bool> overage;
};

class RecordingSink : public ::testing::Test {
 protected:
  // Records everything the reader hands on; the tally is the member's running totals.
  ReaderSink sink() {
    ReaderSink s;
    s.append = [this](std::string_view kind, std::string text, Json data) {
      logged.push_back({std::string(kind), std::move(text), std::move(data)});
      return static_cast<uint64_t>(logged.size());
    };
    s.live = [this](std::string_view kind, std::string_view text) {
      live.push_back(std::string(kind) + ":" + std::string(text));
    };
    s.set_context = [this](uint64_t tokens) { context = tokens; };
    s.count_tool_call = [this] { ++tool_calls; };
    s.set_model = [this](std::string m) { model = std::move(m); };
    s.add_usage = [this](double cost, uint64_t input, uint64_t output) {
      tally["cost_usd"] = tally.value("cost_usd", 0.0) + cost;
      tally["input_tokens"] = tally.value("input_tokens", uint64_t{0}) + input;
      tally["output_tokens"] = tally.value("output_tokens", uint64_t{0}) + output;
      tally["turns"] = tally.value("turns", uint64_t{0}) + 1;
      return UsageTotals{.totals = tally, .model = model};
    };
    s.change_todos = [this](const std::function<void(Json&)>& change) {
      change(todos);
      return todos;
    };
    s.stop = [this] { return stop; };
    s.remember_session = [this](config::Provider p, std::string_view id, std::string_view account) {
      sessions.push_back(std::string(config::provider_word(p)) + " " + std::string(id) + " " + std::string(account));
    };
    s.save_quota = [this](std::string_view p, std::string_view a, std::vector<QuotaWindow> w, std::optional<bool> o) {
      quotas.push_back({std::string(p), std::string(a), std::move(w), o});
    };
    s.clock = clock;
    return s;
  }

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
};

}  // namespace molvane::agents::reader_testing

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "frame/runmode.hpp"

using namespace molvane;

// The hooks moved into the run mode from where they were used: each read as its user takes it
// (the doctor's pace any bytes, the crew server's language valid text only).
TEST(RunMode, ReadsTheHooksOnce) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    std::optional<std::string> RunMode::* field;
    std::optional<std::string> want;
  };
  const std::string not_text = "\xff\xfe";
  const Case cases[] = {
      {"MOLVANE_DOCTOR_EVERY", "2", &RunMode::doctor_every, "2"},
      {"MOLVANE_DOCTOR_EVERY", not_text, &RunMode::doctor_every, not_text},
      {"MOLVANE_DOCTOR_EVERY", std::nullopt, &RunMode::doctor_every, std::nullopt},
      {"MOLVANE_UI", "quick", &RunMode::ui, "quick"},
      {"MOLVANE_UI", std::nullopt, &RunMode::ui, std::nullopt},
      {"MOLVANE_LANG", "th", &RunMode::lang, "th"},
      {"MOLVANE_LANG", "", &RunMode::lang, ""},
      {"MOLVANE_LANG", not_text, &RunMode::lang, std::nullopt},
      {"MOLVANE_LANG", std::nullopt, &RunMode::lang, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv(c.variable, c.value->c_str(), 1);
    else
      ::unsetenv(c.variable);
    const RunMode mode = read_run_mode();
    ::unsetenv(c.variable);
    EXPECT_EQ(mode.*c.field, c.want) << c.variable << "=" << c.value.value_or("(unset)");
    EXPECT_EQ(read_run_mode().*c.field, std::nullopt) << "read when asked, not kept: " << c.variable;
  }
}

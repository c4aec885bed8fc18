// The interface language commands, called as the page calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.hpp"
#include "frame/i18n.hpp"
#include "support/app_fixture.hpp"

namespace molvane::app {
namespace {

using testing::call;
using testing::DataDir;

// Drives the set_lang and get_lang commands against a loaded state and checks that the answer to
// the page, the language in use and config.json agree. The fixture loads the state from the test's
// data directory and reads the saved file back through the configuration reader. One test walks
// through accepted and refused values, the other lets two threads change the language at once.
class Lang : public DataDir {
 protected:
  std::shared_ptr<AppState> load_stored() {
    auto s = load();
    recorder.clear();
    return s;
  }
  config::Config on_disk() {
    auto c = config::read_config_text(read(dir / "config.json"));
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? *c : config::Config{};
  }
};

TEST_F(Lang, SetLang) {
  auto state = load_stored();
  ASSERT_TRUE(call(*state, "set_lang", {{"lang", "fr"}}));
  EXPECT_EQ(*call(*state, "get_lang"), "fr");
  EXPECT_EQ(on_disk().settings.lang, "fr");
  EXPECT_EQ(recorder.payloads("config").size(), 1u);
  for (std::string bad : {"FR", "pt-br", "german"}) {
    auto r = call(*state, "set_lang", {{"lang", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown language");
  }
  EXPECT_EQ(on_disk().settings.lang, "fr");
  auto r = call(*state, "set_lang", {{"lang", 3}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid args `lang` for command `set_lang`: ")) << r.error();
  // An empty code is accepted and saved as empty, yet get_lang still answers with a language code.
  ASSERT_TRUE(call(*state, "set_lang", {{"lang", ""}}));
  EXPECT_EQ(on_disk().settings.lang, "");
  EXPECT_TRUE(is_lang_code(call(*state, "get_lang")->get<std::string>()));
  ASSERT_TRUE(call(*state, "set_lang", {{"lang", "en"}}));
}

// Two changes at once, as two quick picks in the page: the desk speaks the one that is saved.
TEST_F(Lang, QuickChangesEndInTheSavedOne) {
  auto state = load_stored();
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ready = 0;
    // Each thread counts itself in and spins until both are there, so the two calls overlap
    // closely.
    auto pick = [&](const char* code) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      ASSERT_TRUE(call(*state, "set_lang", {{"lang", code}}));
    };
    std::thread a(pick, "ar");
    std::thread b(pick, "de");
    a.join();
    b.join();
    // Either pick may win, as long as both places hold the same one.
    ASSERT_EQ(current_lang(), facts_of(*state).config.lock()->settings.lang) << "round " << round;
  }
  EXPECT_EQ(on_disk().settings.lang, current_lang());
}

}  // namespace
}  // namespace molvane::app

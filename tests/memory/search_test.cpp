// History search over every project's real log files, and the members' recall over their own
// project's log and knowledge.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "memory/memory_fixture.hpp"
#include "memory/recall.hpp"
#include "runner/log.hpp"

using namespace molvane;
using namespace molvane::memory;

namespace {

// The tests append events to the projects' logs through the runner and read them back through the
// search_history command or serve_recall, so writing and reading are checked as one path. They
// share a clock set by hand: log() moves it when given a time, and a later call without one leaves
// it there, so the order of calls decides which entry counts as newest. The Recall fixture adds
// entries of the project's knowledge as a second source beside the log. Search answers with JSON
// hits, recall with lines of text.
class HistorySearch : public memory::testing::MemoryTest {
 protected:
  void log(std::string_view team, std::string_view agent, std::string_view kind, std::string text, Json data = nullptr,
           int64_t at = 0) {
    if (at) clock.set(at);
    runner::append_event(*state, team, agent, kind, std::move(text), std::move(data));
  }
  // A failed command is recorded as a test failure and turned into a null Json, whose size is 0,
  // so an ASSERT on the number of hits stops the test before it indexes one.
  Json search(Json args) {
    auto r = call("search_history", std::move(args));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
};

TEST_F(HistorySearch, FindsEveryWordInTheTextsOfTheFourKinds) {
  add_team(*state, "p2", {"cat"});
  log("p1", "bob", "user", "ช่วยแก้ปุ่มชำระเงินหน่อย", {{"to", "bob"}}, 1'700'000'001'000);
  log("p1", "bob", "text", "Fixed the Checkout button", nullptr, 1'700'000'002'000);
  // It holds both query words, but info is not a kind that the search reads, so it must be missing
  // from the two hits below.
  log("p1", "bob", "info", "checkout button info", nullptr, 1'700'000'003'000);
  log("p2", "cat", "msg", "the button on CHECKOUT works", {{"to", "dog"}}, 1'700'000'002'000);
  log("p1", "checkout", "text", "nothing here", nullptr, 1'700'000'004'000);

  // A query of one letter finds nothing, although "Fixed" contains an x; it gives an empty list
  // and no error, as a blank query does.
  EXPECT_EQ(search({{"query", "x"}}), Json::array());
  EXPECT_EQ(search({{"query", "   "}}), Json::array());

  // Words match in either order and letter case: the first hit has "Checkout" before "button", the
  // second writes it in capitals.
  Json hits = search({{"query", "button checkout"}});
  ASSERT_EQ(hits.size(), 2u) << hits.dump();
  // Equal times keep the projects' order.
  EXPECT_EQ(hits[0], (Json{{"team", "p1"},
                           {"team_name", "Shop"},
                           {"id", hits[0]["id"]},
                           {"ts", 1'700'000'002'000},
                           {"agent", "bob"},
                           {"kind", "text"},
                           {"to", nullptr},
                           {"snippet", "Fixed the Checkout button"}}));
  EXPECT_EQ(hits[1]["team"], "p2");
  EXPECT_EQ(hits[1]["to"], "dog");

  Json thai = search({{"query", "ชำระเงิน"}});  // no blanks between Thai words: found inside one
  ASSERT_EQ(thai.size(), 1u);
  EXPECT_EQ(thai[0]["kind"], "user");
  EXPECT_EQ(thai[0]["snippet"], "ช่วยแก้ปุ่มชำระเงินหน่อย");
}

TEST_F(HistorySearch, SnippetsAndLimits) {
  // The match starts at byte 100 and the snippet 60 bytes before it, at 40. Its 200 bytes are 60
  // a, the word and 134 b. Only the cut at the front gets a mark.
  std::string text = std::string(100, 'a') + "needle" + std::string(300, 'b');
  log("p1", "bob", "text", text, nullptr, 1'700'000'001'000);
  // Here the match starts at byte 60, so the snippet reaches back exactly to the start and has no
  // mark. The run of line breaks and blanks becomes one blank.
  log("p1", "bob", "text", std::string(60, 'c') + "needle\n\n  end", nullptr, 1'700'000'002'000);
  Json hits = search({{"query", "NEEDLE"}});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1]["snippet"], "…" + text.substr(40, 200));
  EXPECT_EQ(hits[0]["snippet"], std::string(60, 'c') + "needle end");

  for (int i = 0; i < 70; ++i) log("p1", "bob", "text", "many " + std::to_string(i));
  // With 70 matches the default limit of 30 shows; a limit of 0 is raised to 1 and one of 500
  // lowered to 60.
  EXPECT_EQ(search({{"query", "many"}}).size(), 30u);
  EXPECT_EQ(search({{"query", "many"}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(search({{"query", "many"}, {"limit", 500}}).size(), 60u);
}

TEST_F(HistorySearch, DamagedLinesAndOddProjectIds) {
  log("p1", "bob", "text", "alpha one");
  // The JSON is cut off before its closing quote and brace. Such a line costs only itself: the
  // entry logged after it is still found.
  ASSERT_TRUE(append_line(facts_of(*state).logs_dir / "p1.jsonl", R"({"kind":"text","text":"alpha broken)"));
  log("p1", "bob", "text", "alpha two");
  EXPECT_EQ(search({{"query", "alpha"}}).size(), 2u);
  // The byte \xff cannot occur in UTF-8. Unlike broken JSON, this line ends the reading of the
  // log, while the two entries before it still count.
  ASSERT_TRUE(append_line(facts_of(*state).logs_dir / "p1.jsonl", "{\"kind\":\"text\",\"text\":\"alpha \xff\"}"));
  log("p1", "bob", "text", "alpha three");  // after a line that is not UTF-8: not read
  EXPECT_EQ(search({{"query", "alpha"}}).size(), 2u);

  // A project id that is not a plain name never names a file.
  ASSERT_TRUE(
      append_line(facts_of(*state).logs_dir.parent_path() / "...jsonl", R"({"kind":"text","text":"alpha outside"})"));
  add_team(*state, "..", {"x"});
  EXPECT_EQ(search({{"query", "alpha"}}).size(), 2u);
}

TEST(RecallWords, WordsOfAQuery) {
  // "Deploy deploy!" gives one word because neighbouring repeats fall together, but the deploy
  // after staging stays. The single letter a is dropped, and marks are trimmed only at the ends of
  // a word, which keeps x-ray and 3.5 whole.
  EXPECT_EQ(recall_words("Deploy deploy! (staging), a deploy x-ray 3.5"),
            (std::vector<std::string>{"deploy", "staging", "deploy", "x-ray", "3.5"}));
  EXPECT_TRUE(recall_words(" ! a , ? ").empty());
  EXPECT_EQ(recall_words("«ทดสอบ»"), (std::vector<std::string>{"ทดสอบ"}));
}

class Recall : public HistorySearch {
 protected:
  std::string recall(Json body) {
    auto r = serve_recall(*state, "p1", body);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : "";
  }
};

TEST_F(Recall, ScoresKnowledgeDoubleAndOrdersBestFirst) {
  ASSERT_TRUE(call("knowledge_add", {{"team", "p1"}, {"text", "staging runs on port 8080"}, {"title", "Deploy"}}));
  ASSERT_TRUE(call("knowledge_add", {{"team", "p1"}, {"text", "secret deploy staging plan"}}));
  // Archiving entry 2 takes it out of recall, which is why the query "secret" further down finds
  // nothing.
  ASSERT_TRUE(call("knowledge_decide", {{"team", "p1"}, {"id", 2}, {"action", "archive"}}));
  log("p1", "bob", "text", "deploy to staging failed on port 22", nullptr, 1'700'000'000'000);
  log("p1", "bob", "question", "Should I deploy?", nullptr, 1'700'000'100'000);
  log("p1", "bob", "user", "deploy now", {{"to", "bob"}}, 1'700'000'200'000);
  log("p1", "ann", "msg", "deploy is done", {{"to", "bob"}}, 1'700'000'300'000);

  // K1 and Bob's first message both match the three words, K1 through its title for one of them,
  // and K1 comes first. The other three match deploy alone and follow from newest to oldest.
  const std::string answer = recall({{"query", "deploy staging port"}});
  std::vector<std::string> lines = split(answer, '\n');
  ASSERT_EQ(lines.size(), 5u) << answer;
  EXPECT_EQ(lines[0], "- K1 [knowledge] Deploy staging runs on port 8080");
  EXPECT_NE(lines[1].find(" · Name-bob: deploy to staging failed on port 22"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" · Name-ann → Name-bob: deploy is done"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" · the owner → Name-bob: deploy now"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find(" · Name-bob asked the owner: Should I deploy?"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[1][6], '-');  // "- YYYY-MM-DD HH:MM · …", the local date

  EXPECT_EQ(recall({{"query", "deploy staging deploy"}}).substr(0, 6), "- K1 [");
  // A query without a usable word is answered with advice as a normal result, whereas an unknown
  // project is an error.
  EXPECT_EQ(recall({{"query", "a ! ?"}}), "Give at least one word to look for (query)");
  EXPECT_EQ(recall({{"query", "secret"}}), "Nothing in this project's history or knowledge mentions: secret");
  EXPECT_EQ(serve_recall(*state, "nope", {{"query", "x"}}).error(), "Project not found");
}

TEST_F(Recall, ExcerptsLimitsAndTheMoreLine) {
  // The word starts at byte 101. The excerpt takes 260 bytes from 15: 85 a, the word with its two
  // blanks and 168 b. Both ends are cut, so both get a mark.
  const std::string text = std::string(100, 'a') + " match " + std::string(300, 'b');
  log("p1", "bob", "text", text, nullptr, 1'700'000'000'000);
  const std::string one = recall({{"query", "match"}});
  EXPECT_NE(one.find(": …" + text.substr(15, 260) + "…"), std::string::npos) << one;

  for (int i = 0; i < 11; ++i) log("p1", "bob", "text", "item " + std::to_string(i), nullptr, 1'700'000'000'000 + i);
  std::vector<std::string> lines = split(recall({{"query", "item"}}), '\n');
  // Eleven entries match: eight are shown by default and the ninth line counts the three left out.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_NE(lines[0].find("item 10"), std::string::npos);  // latest first among equal scores
  EXPECT_EQ(lines[8], "(3 more: narrow the words to find them)");
  // A limit of 0 still shows one entry plus the line for the rest; 50 shows all eleven without
  // that line; the string "3" is not taken as a number, so the default of eight applies.
  EXPECT_EQ(split(recall({{"query", "item"}, {"limit", 0}}), '\n').size(), 2u);
  EXPECT_EQ(split(recall({{"query", "item"}, {"limit", 50}}), '\n').size(), 11u);
  EXPECT_EQ(split(recall({{"query", "item"}, {"limit", "3"}}), '\n').size(), 9u);
}

}  // namespace

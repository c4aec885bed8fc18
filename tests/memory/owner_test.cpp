// The owner facts: the owner's own entries, the members' proposals through the knowledge tool, and
// owner.json kept aside when it cannot be read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "memory/memory_fixture.hpp"
#include "runner/log.hpp"

using namespace molvane;
using namespace molvane::memory;
using molvane::app::testing::error_of;

namespace {

class OwnerFacts : public memory::testing::MemoryTest {
 protected:
  // Goes straight to the members' tool rather than through a command. The body is taken by value,
  // so the scope can be set on it without touching the caller's copy.
  Result<std::string> propose(Json body, std::string_view agent = "bob") {
    body["scope"] = "owner";
    // A null action counts as present and is passed on as null, which the tool answers with the
    // list.
    if (!body.contains("action")) body["action"] = "propose";
    return serve_knowledge(*state, "p1", agent, body);
  }
  std::vector<Json> log() { return runner::read_log_tail(facts_of(*state).logs_dir, "p1", 100); }
};

TEST_F(OwnerFacts, OwnerAddsAndDecides) {
  // The owner's own fact needs no confirming: it is active at once, and the answer is its id.
  EXPECT_EQ(*call("owner_add", {{"text", "Writes in Thai"}}), 1);
  auto doc = parse_knowledge_text(file_text(dir / "owner.json"));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->items.size(), 1u);
  EXPECT_EQ(doc->items[0].state, "active");
  EXPECT_EQ(doc->items[0].by, "you");
  ASSERT_EQ(recorder.payloads("owner").size(), 1u);
  EXPECT_EQ(recorder.payloads("owner")[0]["items"][0]["text"], "Writes in Thai");
  // The file, the event and the command must all show the same document.
  EXPECT_EQ(*call("owner_get", Json::object()), knowledge_to_json(*doc));
  EXPECT_EQ(error_of(call("owner_add", {{"text", " "}})), "It needs a text");
  EXPECT_EQ(*call("owner_decide", {{"id", 1}, {"action", "remove"}}), nullptr);
  EXPECT_EQ(error_of(call("owner_decide", {{"id", 1}, {"action", "remove"}})),
            "There is no K1 in the project's knowledge");
}

TEST_F(OwnerFacts, MembersProposeAndTheOwnerIsTold) {
  EXPECT_EQ(*propose({{"text", " Likes short answers "}, {"why", std::string(250, 'w')}}, "ann"),
            "Proposed: P1 (the owner confirms it in the app before it holds in every project)");
  auto doc = load_owner_facts(dir);
  ASSERT_EQ(doc.items.size(), 1u);
  EXPECT_EQ(doc.items[0].state, "proposed");  // the boss's proposals wait for the owner too
  EXPECT_EQ(doc.items[0].text, "Likes short answers");
  // The stored reason is built from the member's name, the team's name and the given reason, whose
  // 250 letters are cut to 200 and an ellipsis. Without a reason the last part is left out, and an
  // agent outside the team appears under its id, as "stranger · Shop" shows below.
  EXPECT_EQ(doc.items[0].why, "Name-ann · Shop · " + std::string(200, 'w') + "…");
  auto events = log();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "info");
  EXPECT_EQ(events.back()["data"], (Json{{"owner", "P1"}}));
  EXPECT_EQ(events.back()["text"],
            "Name-ann noticed something you prefer: Likes short answers — confirm it on the Task board → The team's "
            "memory → About you (it holds in every project once you confirm it)");

  const size_t logged = log().size();
  ASSERT_TRUE(call("owner_decide", {{"id", 1}, {"action", "accept"}}));
  ASSERT_TRUE(call("owner_decide", {{"id", 1}, {"action", "archive"}}));
  // Cleared so that the count below covers only the repeated proposal.
  recorder.clear();
  // The match ignores case and finds the archived fact, so a fact the owner has put away is not
  // proposed again. The owner event is still sent once, but nothing is added to the project's log.
  EXPECT_EQ(*propose({{"text", "LIKES SHORT ANSWERS"}, {"action", "add"}}, "stranger"), "Already there: P1");
  EXPECT_EQ(recorder.payloads("owner").size(), 1u);
  EXPECT_EQ(log().size(), logged);

  EXPECT_EQ(*propose({{"text", "Uses vim"}}, "stranger"),
            "Proposed: P2 (the owner confirms it in the app before it holds in every project)");
  EXPECT_EQ(load_owner_facts(dir).items[1].why, "stranger · Shop");
  EXPECT_EQ(*propose({{"action", nullptr}}), "- P1 [archived] Likes short answers\n- P2 [proposed] Uses vim");
  EXPECT_EQ(propose({{"text", ""}}).error(), "It needs a text");
  EXPECT_EQ(propose({{"action", "get"}}).error(), "unknown action 'get' for scope owner: use list or propose");
}

TEST_F(OwnerFacts, EmptyListAndDamagedFile) {
  EXPECT_EQ(*propose({{"action", "list"}}), "Nothing is known about the owner yet");
  // The JSON breaks off in the middle, so it cannot be parsed. The add then starts from an empty
  // document and gets id 1, while the damaged file stays in the folder under a name beginning with
  // "owner.broken-".
  ASSERT_TRUE(write_file_atomic(dir / "owner.json", "{\"next\": 1,"));
  EXPECT_EQ(*call("owner_add", {{"text", "Writes in Thai"}}), 1);
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir)) kept |= e.path().filename().string().starts_with("owner.broken-");
  EXPECT_TRUE(kept);
}

// Two owners' hands at once: whichever save lands last, owner.json ends with every fact.
TEST_F(OwnerFacts, RacingChangesLeaveTheNewestCopy) {
  constexpr int per_writer = 40;
  auto writer = [&](std::string_view who) {
    // Each text carries its writer and number, so no two are duplicates and every add must make a
    // new entry.
    for (int i = 0; i < per_writer; ++i) EXPECT_TRUE(call("owner_add", {{"text", fmt::format("{} {}", who, i)}}));
  };
  {
    // Both threads are joined at the end of this block, so the file is read only after the last
    // save.
    std::jthread a(writer, "ann");
    std::jthread b(writer, "bob");
  }
  auto doc = parse_knowledge_text(file_text(dir / "owner.json"));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->items.size(), 2u * per_writer);
  // 80 entries with next at 80 means that no add overwrote another. Had two adds started from the
  // same copy, one fact would be lost and both counts would fall short.
  EXPECT_EQ(doc->next, 2u * per_writer);
  EXPECT_EQ(*call("owner_get", Json::object()), knowledge_to_json(*doc));
}

}  // namespace

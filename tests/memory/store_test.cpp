// The project's knowledge on disk through the page's commands and the knowledge tool: the change
// sequence, damaged files kept aside, the "knowledge" event, the use counts and the boss's review.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "memory/memory_fixture.hpp"
#include "runner/state.hpp"

using namespace molvane;
using namespace molvane::memory;
using molvane::app::testing::error_of;

namespace {

// The tests change one project's knowledge from two sides, the page's commands through call() and
// the members' tool through serve_knowledge, and then check the file, the events and the members'
// queues. What the page adds is active at once; a rule that a member adds through the tool becomes
// a proposal for the boss, Ann, if the project has one. Use counts live in a file of their own in
// the data folder, so reading an entry leaves the knowledge file untouched. A damaged file loads
// as empty and is moved aside by the next write.
class KnowledgeStore : public memory::testing::MemoryTest {
 protected:
  // The default caller, Bob, is an ordinary member; tests pass "ann" where the boss's rights are
  // needed.
  Result<std::string> tool(Json body, std::string_view agent = "bob") {
    return serve_knowledge(*state, "p1", agent, body);
  }
  // It returns a copy made under the lock, so a test can look at the queue after the lock is
  // released. A member without a run gives an empty queue, and no run is created for it.
  std::deque<runner::Inbox> queue_of(const std::string& member) {
    auto runs = runner::state_of(*state).runs.lock();
    auto it = runs->find(runner::member_key("p1", member));
    return it == runs->end() ? std::deque<runner::Inbox>{} : it->second.queue;
  }
};

TEST_F(KnowledgeStore, FirstAddCreatesTheFileAndSendsTheEvent) {
  auto id = call("knowledge_add", {{"team", "p1"}, {"text", "Run tests before review"}, {"kind", "lesson"}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 1);
  const std::string text = file_text(knowledge_json());
  for (const char* part : {"\"next\": 1", "\"kind\": \"lesson\"", "\"state\": \"active\"", "\"by\": \"you\""})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  auto events = recorder.payloads("knowledge");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["team"], "p1");
  EXPECT_EQ(events[0]["knowledge"]["items"][0]["text"], "Run tests before review");

  // The texts are compared without regard to case, so this returns the existing entry's number, 1,
  // and not a second one. The kind, in contrast, has to be written exactly.
  EXPECT_EQ(*call("knowledge_add", {{"team", "p1"}, {"text", "run TESTS before review"}, {"kind", "lesson"}}), 1);
  EXPECT_EQ(recorder.payloads("knowledge").size(), 2u);  // a duplicate saves and tells all the same
  EXPECT_EQ(error_of(call("knowledge_add", {{"team", "p1"}, {"text", "x"}, {"kind", "Lesson"}})),
            "unknown kind 'Lesson': use decision, lesson or skill");
  EXPECT_EQ(error_of(call("knowledge_add", {{"team", "nope"}, {"text", "x"}})), "Project not found");
}

TEST_F(KnowledgeStore, PageCommandsUpdateDecideAndGet) {
  ASSERT_TRUE(call("knowledge_add", {{"team", "p1"}, {"text", "Use pnpm"}, {"title", "Tools"}}));
  EXPECT_EQ(*call("knowledge_update", {{"team", "p1"}, {"id", 1}, {"text", "Use pnpm 9"}}), 1);
  auto doc = *call("knowledge_get", {{"team", "p1"}});
  EXPECT_EQ(doc["items"][0]["title"], "Tools");  // an absent title keeps the title
  EXPECT_EQ(doc["items"][0]["rev"], 1);
  EXPECT_EQ(doc["items"][0]["state"], "active");
  EXPECT_EQ(error_of(call("knowledge_update", {{"team", "p1"}, {"id", 1}, {"text", "  "}})), "It needs a text");
  // Archiving works once. On the entry that is already archived, the same action is refused as
  // unknown.
  EXPECT_TRUE(call("knowledge_decide", {{"team", "p1"}, {"id", 1}, {"action", "archive"}}));
  EXPECT_EQ(error_of(call("knowledge_decide", {{"team", "p1"}, {"id", 1}, {"action", "archive"}})),
            "unknown action 'archive'");
  // Reading an unknown project gives an empty document, while adding to one is an error.
  EXPECT_EQ(*call("knowledge_get", {{"team", "nope"}}), (Json{{"next", 0}, {"items", Json::array()}}));

  {
    // The block ends the lock on the config before the next command, which has to look up the
    // project there.
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].cwd = (dir / "gone").string();
  }
  EXPECT_EQ(error_of(call("knowledge_add", {{"team", "p1"}, {"text", "x"}})), "Project folder not found");
}

TEST_F(KnowledgeStore, DamagedFileIsSetAsideBeforeTheNextWrite) {
  fs::create_directories(knowledge_json().parent_path());
  // The text key appears twice in one object. That counts as damage, so the document loads as
  // empty even though the rest is well formed.
  const std::string damaged = R"({"next": 4, "items": [{"id": 4, "text": "kept", "text": "twice"}]})";
  ASSERT_TRUE(write_file_atomic(knowledge_json(), damaged));
  EXPECT_TRUE(load_knowledge(project).items.empty());

  // The new entry gets number 1, not 5: nothing is carried over from the damaged document, not
  // even its counter.
  ASSERT_EQ(*call("knowledge_add", {{"team", "p1"}, {"text", "new"}}), 1);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(knowledge_json().parent_path()))
    if (e.path().filename().string().starts_with("knowledge.broken-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(file_text(aside[0]), damaged);
  EXPECT_EQ(load_knowledge(project).items.size(), 1u);
  EXPECT_FALSE(fs::exists(knowledge_json().string() + ".tmp"));
}

TEST_F(KnowledgeStore, PutKnowledgeWritesWholeWithoutAnEvent) {
  Knowledge doc;
  doc.next = 2;
  doc.items.push_back({.id = 2, .text = "from the cloud", .state = "active"});
  ASSERT_TRUE(put_knowledge(*state, project, doc));
  EXPECT_EQ(file_text(knowledge_json()), knowledge_to_text(doc));
  EXPECT_TRUE(recorder.payloads("knowledge").empty());
  EXPECT_EQ(put_knowledge(*state, dir / "gone", doc).error(), "Project folder not found");
}

// A knowledge.json whose read fails for want of descriptors is no damage: the change fails and says
// so, and the file stays whole where it is. In a child whose descriptors run out.
TEST_F(KnowledgeStore, AFileThatCannotBeReadForWantOfDescriptorsStaysWhole) {
  ASSERT_TRUE(call("knowledge_add", {{"team", "p1"}, {"text", "kept"}}));
  const std::string before = file_text(knowledge_json());
  pid_t pid = ::fork();
  if (pid == 0) {
    // The low limit makes the loop below run out soon. It keeps each descriptor open, so that none
    // is free when the knowledge file is to be read.
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    // The exit code carries the outcome to the parent: 0 for the expected error, 4 if the write
    // went through, 5 for another error, and 2 above if the limit could not be set. Using _exit
    // ends the child without running the fixture's teardown a second time.
    auto put = put_knowledge(*state, project, Knowledge{});
    ::_exit(put ? 4 : put.error() == "knowledge.json: " + errno_text(EMFILE) ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(file_text(knowledge_json()), before);
  for (const auto& e : fs::directory_iterator(knowledge_json().parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("knowledge.broken-")) << e.path();
}

TEST_F(KnowledgeStore, GetCountsUsesOnlyInTheUsesFile) {
  ASSERT_TRUE(call("knowledge_add", {{"team", "p1"}, {"text", "a"}}));
  ASSERT_TRUE(call("knowledge_add", {{"team", "p1"}, {"text", "b"}}));
  ASSERT_TRUE(call("knowledge_add", {{"team", "p1"}, {"text", "c"}}));
  const std::string before = file_text(knowledge_json());
  // The tool takes an entry as "K3" or as the plain number 3; both calls count towards the same
  // entry.
  EXPECT_EQ(*tool({{"action", "get"}, {"id", "K3"}}), "K3\nc");
  clock.advance(5000);
  EXPECT_TRUE(tool({{"action", "get"}, {"id", 3}}));
  const uint64_t at = static_cast<uint64_t>(clock.now_ms());
  auto uses = parse_json(file_text(dir / "knowledge-uses.json"));
  ASSERT_TRUE(uses);
  // The value holds the count and the time of the latest use. The clock moved on between the two
  // reads, so keeping the first time would show here.
  EXPECT_EQ((*uses)["p1/3"], Json::array({2, at}));
  auto doc = *call("knowledge_get", {{"team", "p1"}});
  EXPECT_EQ(doc["items"][2]["uses"], 2);
  EXPECT_EQ(doc["items"][2]["used"], at);
  // An entry that was never fetched has no count at all, not a count of 0.
  EXPECT_FALSE(doc["items"][0].contains("uses"));
  EXPECT_EQ(file_text(knowledge_json()), before);
  EXPECT_EQ(tool({{"action", "get"}, {"id", "K9"}}).error(), "There is no K9 in the project's knowledge");
}

TEST_F(KnowledgeStore, DamagedUsesFileIsKeptAside) {
  // This is valid JSON, but a string stands where the count and time belong, which is enough to
  // treat the file as damaged.
  ASSERT_TRUE(write_file_atomic(dir / "knowledge-uses.json", "{\"p1/1\": \"x\"}"));
  ASSERT_TRUE(call("knowledge_add", {{"team", "p1"}, {"text", "a"}}));
  ASSERT_TRUE(tool({{"action", "get"}, {"id", "K1"}}));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir))
    kept |= e.path().filename().string().starts_with("knowledge-uses.broken-");
  EXPECT_TRUE(kept);
  EXPECT_EQ((*parse_json(file_text(dir / "knowledge-uses.json")))["p1/1"][0], 1);
}

// Two members counting at once: whichever save lands last, the file ends with every count.
TEST_F(KnowledgeStore, RacingUseCountsLeaveTheNewestCopy) {
  constexpr uint32_t per_writer = 200;
  auto writer = [&](uint32_t id) {
    for (uint32_t i = 0; i < per_writer; ++i) note_knowledge_use(*state, "p1", id);
  };
  {
    // Both threads write to the same file under different keys, so a save that lands late with an
    // older copy would leave a count below 200. The threads join at the end of the block, before
    // the file is read.
    std::jthread a(writer, 1u);
    std::jthread b(writer, 2u);
  }
  auto uses = parse_json(file_text(dir / "knowledge-uses.json"));
  ASSERT_TRUE(uses);
  EXPECT_EQ((*uses)["p1/1"][0], per_writer);
  EXPECT_EQ((*uses)["p1/2"][0], per_writer);
}

TEST_F(KnowledgeStore, ToolListsAndMembersProposeToTheBoss) {
  EXPECT_EQ(*tool(Json::object()), "The project's knowledge is empty");
  // Bob asked for add, not propose, but in a project with a boss a member's rule only becomes a
  // proposal.
  EXPECT_EQ(*tool({{"action", "add"}, {"text", "Keep the API stable"}, {"why", "clients"}}),
            "Proposed: K1 (the boss or the owner accepts it or not)");
  auto boss = queue_of("ann");
  ASSERT_EQ(boss.size(), 1u);
  EXPECT_EQ(boss[0].from, "system");
  // The note waits in Ann's queue without waking her.
  EXPECT_FALSE(boss[0].wake);
  EXPECT_EQ(boss[0].text,
            "Name-bob proposes to add to the project's knowledge, K1: Keep the API stable\n"
            "Accept or reject it with crew → knowledge (action accept / reject, id \"K1\").");
  // A lesson skips the boss's decision and is active at once, even when proposed.
  EXPECT_EQ(*tool({{"action", "propose"}, {"text", "Check logs"}, {"kind", "lesson"}}), "Lesson saved: K2");
  // An update by a member leaves K1 as it is and makes a new entry that points to it, seen as
  // "proposed → K1" in the list below.
  EXPECT_EQ(*tool({{"action", "update"}, {"id", "K1"}, {"text", "Keep the API stable for v1"}}),
            "Proposed: K3 (the boss or the owner accepts it or not)");
  // An action that is not a string falls back to the list, while an unknown word is an error.
  EXPECT_EQ(*tool({{"action", 5}}),
            "- K1 [proposed] Keep the API stable (Name-bob) — clients\n"
            "- K2 [lesson active] Check logs (Name-bob)\n"
            "- K3 [proposed → K1] Keep the API stable for v1 (Name-bob)");

  EXPECT_EQ(tool({{"action", "accept"}, {"id", "K3"}}).error(),
            "Only the boss or the owner can accept, reject or remove entries");
  EXPECT_EQ(*tool({{"action", "accept"}, {"id", "K3"}}, "ann"), "Done: K3 → accept");
  // Accepting K3 moved its text into K1, which keeps its number and counts one improvement.
  EXPECT_EQ(*tool({{"action", "get"}, {"id", "K1"}}, "ann"), "K1 (improvements: 1)\nKeep the API stable for v1");
  EXPECT_EQ(*tool({{"action", "add"}, {"text", "Boss rule"}}, "ann"), "Added to the project's knowledge: K4");
  EXPECT_EQ(tool({{"action", "ADD"}}).error(),
            "unknown action 'ADD': use list, get, propose, update, accept, reject or remove");
  EXPECT_EQ(tool({{"action", "remove"}}, "ann").error(), "Give the id, e.g. \"K3\"");
  // The project is checked even when the request is for the owner's scope.
  EXPECT_EQ(serve_knowledge(*state, "nope", "bob", {{"scope", "owner"}}).error(), "Project not found");
}

TEST_F(KnowledgeStore, WithoutABossEveryMemberDecides) {
  // With no boss to ask, the same add by Bob takes effect directly, he may also remove the entry,
  // and nothing is queued for Ann.
  facts_of(*state).config.lock()->teams[0].boss_id.clear();
  EXPECT_EQ(*tool({{"action", "add"}, {"text", "Rule"}}), "Added to the project's knowledge: K1");
  EXPECT_TRUE(queue_of("ann").empty());
  EXPECT_EQ(*tool({{"action", "remove"}, {"id", "K1"}}), "Done: K1 → remove");
}

TEST_F(KnowledgeStore, InstructionSourcesReadBothDocuments) {
  ASSERT_TRUE(call("knowledge_add", {{"team", "p1"}, {"text", "Rule"}}));
  ASSERT_TRUE(call("owner_add", {{"text", "Writes in Thai"}}));
  // Project knowledge is read from the project's folder and the owner's facts from the data
  // folder, so neither shows up in the other's list.
  auto items = instruction_knowledge(project);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "Rule");
  EXPECT_EQ(items[0].state, "active");
  EXPECT_EQ(instruction_owner_facts(dir).at(0).text, "Writes in Thai");
}

}  // namespace

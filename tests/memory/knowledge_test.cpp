// The knowledge document: its file form, the ids, kinds, states, cuts, room and duplicates every
// writer keeps, and the lifecycle of entries and their proposed improvements.
#include "memory/knowledge.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "frame/i18n.hpp"

using namespace molvane;
using namespace molvane::memory;

namespace {

// Messages are compared word for word, so each test that uses this class starts in English and
// with a document of its own.
class KnowledgeRules : public ::testing::Test {
 protected:
  // The language is shared by the whole process, not held in a document: ShowEntry ends in Thai,
  // and this call is what puts English back for the test that follows.
  void SetUp() override { apply_lang("en"); }
  // Adds as bob at time 1000 and returns the id that add_entry gives, which for a duplicate is the
  // id of the entry already there. A refusal marks the test failed and gives 0, so the result is
  // not dereferenced in error.
  uint32_t add(Knowledge& doc, std::string_view kind, std::string_view text, Direct direct = Direct::no,
               std::string_view title = "") {
    auto r = add_entry(doc, kind, title, text, "", "bob", direct, 1000);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : 0;
  }
};

TEST_F(KnowledgeRules, EntryIdsOfToolCalls) {
  for (const Json& v :
       {Json("K3"), Json("k3"), Json("#3"), Json("K#3"), Json("K+3"), Json("3"), Json("  K3 "), Json("KK3"), Json(3)}) {
    auto id = parse_entry_id(v);
    ASSERT_TRUE(id) << v.dump();
    EXPECT_EQ(*id, 3u) << v.dump();
  }
  // Past the largest id a number is refused as the text is, never wrapped onto a low entry.
  for (const Json& v : {Json("K"), Json("K-3"), Json("K3a"), Json(""), Json(-3), Json("3.0"), Json("4294967296"),
                        Json(nullptr), Json(3.5), Json(4294967296ull), Json(4294967297ull), Json(int64_t{1} << 40),
                        Json(uint64_t{18446744073709551615ull})})
    EXPECT_EQ(parse_entry_id(v).error(), "Give the id, e.g. \"K3\"") << v.dump();
  // The top of the range is 2^32 - 1 and still parses, both as a number and as text. One of the
  // refused numbers, 4294967297, would turn into 1 if it were simply narrowed to 32 bits.
  EXPECT_EQ(*parse_entry_id(Json(4294967295ull)), 4294967295u);
  EXPECT_EQ(*parse_entry_id(Json("K4294967295")), 4294967295u);
}

TEST_F(KnowledgeRules, KindWords) {
  // A decision is stored as the empty kind, so leaving the kind out and writing "decision" or
  // "convention" come to the same thing. Surrounding spaces do not matter.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"decision", ""},      {"convention", ""},    {" lesson ", "lesson"},
      {"skill", "skill"}, {"playbook", "skill"}, {"procedure", "skill"}};
  for (const auto& [word, kind] : cases) EXPECT_EQ(*normalize_kind(word), kind) << word;
  // Case does matter here, unlike in ids: "Lesson" is refused. The message quotes the word after
  // trimming, as " note " shows.
  EXPECT_EQ(normalize_kind("Lesson").error(), "unknown kind 'Lesson': use decision, lesson or skill");
  EXPECT_EQ(normalize_kind(" note ").error(), "unknown kind 'note': use decision, lesson or skill");
}

TEST_F(KnowledgeRules, IdsAreNeverHandedOutTwice) {
  Knowledge doc;
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(add(doc, "lesson", "l" + std::to_string(i)), static_cast<uint32_t>(i));
  // Removing the highest entry leaves next at 5, so the following add gives 6. An id worked out
  // from the remaining entries alone would be 5 again, and an old mention of K5 would then point
  // at another entry.
  ASSERT_TRUE(decide_entry(doc, 5, "remove"));
  EXPECT_EQ(doc.next, 5u);
  EXPECT_EQ(add(doc, "lesson", "six"), 6u);

  Knowledge edited;  // next behind the highest id, as after a hand edit
  // The new id is one above the larger of next and the highest id in use: here max(2, 7) + 1 = 8,
  // and next catches up to 8.
  edited.next = 2;
  edited.items.push_back({.id = 7, .text = "x", .state = "active"});
  EXPECT_EQ(add(edited, "", "y"), 8u);
  EXPECT_EQ(edited.next, 8u);
}

TEST_F(KnowledgeRules, StatesByKindAndWriter) {
  Knowledge doc;
  add(doc, "", "member decision");
  // Only the decision written with Direct::no waits as proposed. Direct::yes puts a decision in
  // force at once, while lessons and skills are active even when a member adds them.
  add(doc, "", "boss decision", Direct::yes);
  add(doc, "lesson", "a lesson");
  add(doc, "skill", "steps", Direct::no, "Deploy");
  EXPECT_EQ(doc.items[0].state, "proposed");
  EXPECT_EQ(doc.items[1].state, "active");
  EXPECT_EQ(doc.items[2].state, "active");
  EXPECT_EQ(doc.items[3].state, "active");
}

TEST_F(KnowledgeRules, AddRefusalsAndCuts) {
  Knowledge doc;
  // The text is judged after trimming, so spaces and a line break count as empty. A skill's title
  // is treated the same way below, though the other kinds may go without one.
  EXPECT_EQ(add_entry(doc, "", "", "  \n", "", "bob", Direct::no, 0).error(), "It needs a text");
  EXPECT_EQ(add_entry(doc, "skill", " ", "steps", "", "bob", Direct::no, 0).error(),
            "A skill needs a title: the kind of task it is for");
  // A decision keeps 600 characters and gains an ellipsis to show the cut, so 601 letters are
  // stored as 600 plus the mark. A skill's text has more room, 4000 characters passing whole, but
  // its title is cut at 120.
  add(doc, "", std::string(601, 'a'));
  EXPECT_EQ(doc.items[0].text, std::string(600, 'a') + "…");
  add(doc, "skill", std::string(4000, 'b'), Direct::no, std::string(130, 'T'));
  EXPECT_EQ(doc.items[1].text, std::string(4000, 'b'));
  EXPECT_EQ(doc.items[1].title, std::string(120, 'T') + "…");
  // Characters, not bytes: Thai letters are three bytes each.
  std::string thai;
  for (int i = 0; i < 601; ++i) thai += "ก";
  add(doc, "lesson", thai);
  // 600 letters of three bytes are 1800, and the ellipsis adds three more in UTF-8, 1803 in all. A
  // cut by bytes would keep far fewer letters and could split one.
  EXPECT_EQ(doc.items[2].text.size(), 600u * 3 + std::string("…").size());
}

TEST_F(KnowledgeRules, Duplicates) {
  Knowledge doc;
  const uint32_t d = add(doc, "", "Run tests before review");
  // Texts are compared without regard to case or surrounding spaces, and a match returns the
  // existing id instead of an error.
  EXPECT_EQ(add(doc, "", "  run TESTS before review "), d);
  EXPECT_NE(add(doc, "lesson", "Run tests before review"), d);  // another kind is another entry
  const uint32_t s = add(doc, "skill", "one way", Direct::no, "Deploy");
  // A skill is recognised by its title, not its steps. The second text is dropped and the first
  // stays, so changing a skill takes update_entry.
  EXPECT_EQ(add(doc, "skill", "another way", Direct::no, "deploy"), s);
  EXPECT_EQ(doc.items.back().text, "one way");
  // A proposed entry cannot be archived, so it is accepted first. Archived entries still count as
  // duplicates, and adding the same text again does not bring one back into force.
  ASSERT_TRUE(decide_entry(doc, d, "accept"));
  ASSERT_TRUE(decide_entry(doc, d, "archive"));
  EXPECT_EQ(add(doc, "", "run tests before review"), d);
  EXPECT_EQ(doc.items[0].state, "archived");
  // A cut text does not equal the long one it came from.
  const uint32_t long_id = add(doc, "", std::string(700, 'z'));
  // The stored text is 600 letters and an ellipsis, while the incoming one is compared with all
  // its 700 letters, so the two differ and a second entry is made.
  EXPECT_NE(add(doc, "", std::string(700, 'z')), long_id);
}

TEST_F(KnowledgeRules, RoomForThreeHundred) {
  Knowledge doc;
  for (int i = 0; i < 299; ++i) add(doc, "lesson", "l" + std::to_string(i));
  EXPECT_TRUE(add_entry(doc, "", "", "decision", "", "bob", Direct::no, 0));
  const std::string full = "The project's knowledge is full: remove entries that no longer hold first";
  // Room is checked before duplicates: "l0" is already K1, yet the answer is the refusal and not
  // its id.
  EXPECT_EQ(add_entry(doc, "lesson", "", "l0", "", "bob", Direct::no, 0).error(), full);  // a duplicate too
  // K300 is a decision, so bob's improvement becomes an entry of its own. It is let in past the
  // limit, as the 301st, so a full document can still be improved.
  auto revision = update_entry(doc, 300, "", "better decision", "", "bob", Direct::no, 0);
  ASSERT_TRUE(revision) << revision.error();
  EXPECT_EQ(*revision, 301u);
}

TEST_F(KnowledgeRules, ImprovementsAndDecisions) {
  Knowledge doc;
  add(doc, "lesson", "lesson one");                     // K1
  add(doc, "", "decision", Direct::no, "Deploy rule");  // K2
  // A lesson is changed directly even by a member: the id stays, rev goes from 0 to 1 and ts takes
  // the time of the change.
  auto in_place = update_entry(doc, 1, "", "lesson better", "why", "bob", Direct::no, 2000);
  EXPECT_EQ(*in_place, 1u);
  EXPECT_EQ(doc.items[0].rev, 1u);
  EXPECT_EQ(doc.items[0].ts, 2000u);

  // A member's change to a decision leaves K2 as it is and adds K3, which points back through
  // replaces. The empty title is filled from K2, and the reason is trimmed.
  auto rev = update_entry(doc, 2, "", "decision better", " because ", "bob", Direct::no, 3000);
  ASSERT_EQ(*rev, 3u);
  // This reference points into doc.items, so it must not be read after an entry is added or
  // erased. The checks that use it come before the accept below.
  const Item& r = doc.items[2];
  EXPECT_EQ(r.state, "proposed");
  EXPECT_EQ(r.replaces, 2u);
  EXPECT_EQ(r.title, "Deploy rule");
  EXPECT_EQ(r.why, "because");
  // An improvement cannot itself be improved; K3 is in the list, but update_entry answers as if it
  // were not.
  EXPECT_EQ(update_entry(doc, 3, "", "x", "", "bob", Direct::no, 0).error(),
            "There is no K3 in the project's knowledge");
  EXPECT_EQ(doc.items[1].text, "decision");

  // Accepting moves the new text into K2 and drops K3, leaving two items. decide_entry is given no
  // time, and K2 ends with the 3000 at which the improvement was written.
  ASSERT_TRUE(decide_entry(doc, 3, "accept"));
  ASSERT_EQ(doc.items.size(), 2u);
  EXPECT_EQ(doc.items[1].text, "decision better");
  EXPECT_EQ(doc.items[1].rev, 1u);
  EXPECT_EQ(doc.items[1].ts, 3000u);
  EXPECT_EQ(doc.items[1].state, "proposed");  // the base entry keeps its state

  // Rejecting the base removes every improvement waiting for it.
  ASSERT_TRUE(update_entry(doc, 2, "", "v2", "", "bob", Direct::no, 0));
  ASSERT_TRUE(update_entry(doc, 2, "", "v3", "", "bob", Direct::no, 0));
  ASSERT_EQ(doc.items.size(), 4u);
  // K4 and K5 both replace K2, so the four items shrink to K1 alone. Left behind, they would point
  // at an entry that no longer exists.
  ASSERT_TRUE(decide_entry(doc, 2, "reject"));
  EXPECT_EQ(doc.items.size(), 1u);

  // An improvement whose entry is gone is only removed on accept.
  add(doc, "", "d2");                                                            // K6
  ASSERT_TRUE(update_entry(doc, 6, "", "d2 better", "", "bob", Direct::no, 0));  // K7
  // The entry is erased directly because rejecting K6 through decide_entry would take K7 with it,
  // and there would be no orphan to test.
  std::erase_if(doc.items, [](const Item& it) { return it.id == 6; });
  ASSERT_TRUE(decide_entry(doc, 7, "accept"));
  EXPECT_EQ(doc.items.size(), 1u);

  // The boss improves a proposed decision in place, which puts it in force; `why` never changes.
  add(doc, "", "d3", Direct::no);  // K8
  auto boss = update_entry(doc, 8, "New title", "d3 by the boss", "other why", "ann", Direct::yes, 0);
  EXPECT_EQ(*boss, 8u);
  EXPECT_EQ(doc.items.back().state, "active");
  EXPECT_EQ(doc.items.back().title, "New title");
  EXPECT_EQ(doc.items.back().why, "");
}

TEST_F(KnowledgeRules, ArchiveRestoreAndUnknownActions) {
  Knowledge doc;
  add(doc, "", "proposed one");
  // The actions allowed depend on the entry's state: archive needs an active entry and restore an
  // archived one. A known word in the wrong state gets the same message as an unknown word.
  EXPECT_EQ(decide_entry(doc, 1, "archive").error(), "unknown action 'archive'");
  ASSERT_TRUE(decide_entry(doc, 1, "accept"));
  EXPECT_EQ(decide_entry(doc, 1, "restore").error(), "unknown action 'restore'");
  ASSERT_TRUE(decide_entry(doc, 1, "archive"));
  EXPECT_EQ(doc.items[0].state, "archived");
  ASSERT_TRUE(decide_entry(doc, 1, "restore"));
  EXPECT_EQ(doc.items[0].state, "active");
  EXPECT_EQ(decide_entry(doc, 1, "Accept").error(), "unknown action 'Accept'");
  EXPECT_EQ(decide_entry(doc, 9, "accept").error(), "There is no K9 in the project's knowledge");
}

TEST_F(KnowledgeRules, ShowEntry) {
  Knowledge doc;
  add(doc, "skill", "step one\nstep two", Direct::no, "Deploy");
  // The text is the same each time, yet both updates count as improvements, which gives the 2 in
  // the heading.
  ASSERT_TRUE(update_entry(doc, 1, "", "step one\nstep two", "", "bob", Direct::no, 0));
  ASSERT_TRUE(update_entry(doc, 1, "", "step one\nstep two", "", "bob", Direct::no, 0));
  EXPECT_EQ(*show_entry(doc, 1), "K1 Deploy (improvements: 2)\nstep one\nstep two");
  EXPECT_EQ(show_entry(doc, 2).error(), "There is no K2 in the project's knowledge");
  // The message is put together when the call is made, so the same document answers in the new
  // language straight away.
  apply_lang("th");
  EXPECT_EQ(show_entry(doc, 2).error(), "ไม่มี K2 ในความจำของโปรเจกต์");
}

// ---- the file form

Knowledge golden_document() {
  // The ids skip 2 and next equals the highest. The first entry sets few fields and the second
  // many, so the golden text covers both defaults and filled values; quotes, a line break and Thai
  // letters cover the escaping.
  Knowledge doc;
  doc.next = 3;
  doc.items.push_back(
      {.id = 1, .text = "Use \"pnpm\"\nnot npm", .why = "", .by = "you", .ts = 1700000000000, .state = "active"});
  // C++ requires these designators in the order in which Item declares its fields, so reordering
  // the struct stops this from building.
  doc.items.push_back({.id = 3,
                       .text = "ขั้นตอน",
                       .why = "brought in",
                       .by = "you",
                       .ts = 5,
                       .state = "proposed",
                       .kind = "skill",
                       .title = "Deploy",
                       .rev = 2,
                       .replaces = 1,
                       .uses = 4,
                       .used = 9,
                       .from = "/a/SKILL.md"});
  return doc;
}

TEST(KnowledgeFile, GoldenText) {
  auto golden = read_file(std::string(MOLVANE_SOURCE_DIR) + "/tests/memory/golden/knowledge.json");
  ASSERT_TRUE(golden);
  // The comparison is exact, so a change in key order, spacing or escaping fails here. Reading the
  // text and writing it again must also give the same bytes, which shows that the reader loses
  // nothing the writer puts out.
  EXPECT_EQ(knowledge_to_text(golden_document()), *golden);
  auto back = parse_knowledge_text(*golden);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(knowledge_to_text(*back), *golden);
  EXPECT_EQ(knowledge_to_text(Knowledge{}), "{\n  \"next\": 0,\n  \"items\": []\n}");
}

TEST(KnowledgeFile, StrictReader) {
  EXPECT_TRUE(parse_knowledge_text("  {}  \n"));
  EXPECT_EQ(parse_knowledge_text(R"({"next": 5})")->next, 5u);
  // Unknown keys are passed over whatever their value, null included, while a null in a known
  // field such as text is refused below.
  EXPECT_EQ(parse_knowledge_text(R"({"items": [{"id": 2, "extra": [1]}], "other": null})")->items[0].id, 2u);
  // Numbers must be plain whole ones: 1.0 and 1e1 fail although their values are whole. 4294967296
  // is one past 32 bits for next, and 18446744073709551616 one past 64 bits for ts. A repeated
  // key, text after the closing brace and a byte that is not UTF-8 also fail the whole document.
  for (const char* bad : {R"([])", R"({"next": -1})", R"({"next": 1.0})", R"({"next": 1e1})", R"({"next": 4294967296})",
                          R"({"next": "1"})", R"({"items": [{"text": null}]})",
                          R"({"items": [{"text": "a", "text": "b"}]})", R"({"items": {}})", R"({} x)",
                          R"({"items": [{"ts": 18446744073709551616}]})", "{\"items\": [{\"text\": \"\xff\"}]}"})
    EXPECT_FALSE(parse_knowledge_text(bad)) << bad;
}

}  // namespace

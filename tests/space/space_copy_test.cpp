// A copy in the space: deflated, cut into parts under a fresh slot, the index last; the old slot and
// stale leftovers cleared; a copy that did not arrive whole or does not fit is not indexed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "space/space.hpp"
#include "space/space_fixture.hpp"
#include "support/app_fixture.hpp"
#include "support/manual_clock.hpp"

using namespace molvane;
using space::CopyKind;
using space::SpaceKey;

namespace {

constexpr size_t mib = 1024 * 1024;

TEST(SpaceDeflate, RoundTripsAndRefusesBadStreams) {
  const std::string text = std::string(100000, 'a') + "tail";
  auto packed = space::deflate_raw(text);
  ASSERT_TRUE(packed);
  // A run of one letter packs very tightly, and this also shows that the result is really
  // compressed.
  EXPECT_LT(packed->size(), 1000u);
  EXPECT_EQ(space::inflate_raw(*packed, 1 << 20), text);
  std::string bad = *packed;
  // The lowest three bits of a deflate stream give the block header. With all of them set the
  // block type is the reserved one, so inflating fails at the first byte.
  bad[0] = '\xff';
  struct Case {
    std::string data;
    // The most bytes inflating may yield. The text is 100,004 bytes long, so 1 << 20 lets it
    // through and 50,000 does not; going past the cap is reported in the same words as a damaged
    // stream.
    size_t cap;
    std::string error;
  } cases[] = {
      {bad, 1 << 20, "corrupt deflate stream"},
      {packed->substr(0, packed->size() / 2), 1 << 20, "incomplete deflate stream"},
      {"", 1 << 20, "incomplete deflate stream"},
      {*packed, 50000, "corrupt deflate stream"},  // past the cap
  };
  for (const auto& c : cases) {
    auto r = space::inflate_raw(c.data, c.cap);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Starts each test signed in and with the account's key in hand, so the tests can seal items
// themselves and plant them on the server.
class SpaceCopy : public test_support::SpaceCopy {
 protected:
  void SetUp() override {
    load_account_copy(clock);
    sign_in();
    // Has to follow sign_in(), because the key is fetched from the account.
    key = *space::ensure_space_key(*state);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& [name, item] : server.space_items()) out.push_back(name);
    return out;
  }
  // Takes the slot from the stored index without checking that there is one, so call it only once
  // an upload has succeeded.
  std::string slot_now() {
    auto index = space::read_space_item(*state, key, "p-abc");
    return (**index)["slot"].get<std::string>();
  }

  // Set as a member initializer, so it exists before SetUp() hands it to the loaded state. It
  // starts on a whole second, and dividing by 1000 for item times loses nothing.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(int64_t{1'800'000'000} * 1000);
  SpaceKey key{};
  const space::CopyOwner owner{"Abc", "Shop"};
};

TEST_F(SpaceCopy, StoresPartsThenTheIndexAndReadsItBack) {
  // Random bytes do not shrink when deflated, so the payload stays above 16 MiB and must be cut
  // into two parts.
  const std::string plain = random_bytes(17 * mib);
  const std::string payload = *space::deflate_raw(plain);
  ASSERT_GT(payload.size(), 16 * mib);
  auto sent = space::upload_project_copy(*state, key, owner, CopyKind::project, payload, Json{{"files", 3}});
  ASSERT_TRUE(sent) << sent.error();
  const std::string slot = slot_now();
  EXPECT_EQ(slot.size(), 8u);
  auto items = server.space_items();
  ASSERT_EQ(items.size(), 3u);
  // Sealing adds 32 bytes to each part: the first holds a full 16 MiB of payload, the second the
  // rest.
  EXPECT_EQ(items["p-abc." + slot + ".0"].bytes.size(), 16 * mib + 32);
  EXPECT_EQ(items["p-abc." + slot + ".1"].bytes.size(), payload.size() - 16 * mib + 32);
  // The size returned is what is stored: the payload, twice 32 bytes for the two parts, and the
  // sealed index.
  EXPECT_EQ(*sent, payload.size() + 64 + items["p-abc"].bytes.size());
  // The index is the last item sent.
  std::string last_put;
  for (const auto& req : server.requests())
    if (req.method == "PUT") last_put = req.path;
  EXPECT_EQ(last_put, "/api/v1/space/p-abc");
  auto read = space::read_project_copy(*state, key, "Abc", CopyKind::project);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->payload, plain);
  const Json& index = read->index;
  EXPECT_EQ(index["v"], 2);
  EXPECT_EQ(index["team"], "Abc");
  EXPECT_EQ(index["name"], "Shop");
  EXPECT_EQ(index["parts"], 2);
  // Length and hash are those of the deflated payload, not of the plain text, so a copy can be
  // checked before it is inflated.
  EXPECT_EQ(index["bytes"], payload.size());
  EXPECT_EQ(index["sha256"], sha256_hex(payload));
  EXPECT_EQ(index["files"], 3);
  std::vector<std::string> keys;
  // The caller's own fields, here files, come after the fixed ones, and the order is part of what
  // is checked.
  for (const auto& [k, v] : index.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"v", "team", "name", "slot", "parts", "saved_at", "bytes", "sha256", "files"}));
}

TEST_F(SpaceCopy, ClearsTheOldSlotAndStaleLeftoversOnly) {
  ASSERT_TRUE(space::upload_project_copy(*state, key, owner, CopyKind::project, *space::deflate_raw("one"), {}));
  const std::string old_slot = slot_now();
  const int64_t now_s = clock->now_ms() / 1000;
  // Two hours old and in a slot the index does not name, so it is cleared. The next one is ten
  // minutes old and stays, as it could belong to an upload still under way.
  server.set_space_item("p-abc.11111111.0", "x", now_s - 7200);
  server.set_space_item("p-abc.22222222.0", "x", now_s - 600);
  server.set_space_item("p-abcd.11111111.0", "x", now_s - 7200);  // another copy's
  ASSERT_TRUE(space::upload_project_copy(*state, key, owner, CopyKind::project, *space::deflate_raw("two"), {}));
  const std::string slot = slot_now();
  EXPECT_NE(slot, old_slot);
  std::vector<std::string> kept{"p-abc", "p-abc." + slot + ".0", "p-abc.22222222.0", "p-abcd.11111111.0"};
  std::ranges::sort(kept);  // the stand-in lists by name, and the fresh slot is random
  EXPECT_EQ(names(), kept);
  EXPECT_EQ(space::read_project_copy(*state, key, "Abc", CopyKind::project)->payload, "two");
}

TEST_F(SpaceCopy, ACopyThatDidNotArriveIsNotIndexed) {
  ASSERT_TRUE(space::upload_project_copy(*state, key, owner, CopyKind::project, *space::deflate_raw("one"), {}));
  const std::string old_slot = slot_now();
  // From here on puts do not land in the store. The upload has to notice that its parts are
  // missing and stop before it replaces the index.
  server.drop_space_puts(true);
  auto r = space::upload_project_copy(*state, key, owner, CopyKind::project, *space::deflate_raw("two"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The copy did not arrive whole: it will be tried again later (the copy already in the cloud space is "
            "kept)");
  server.drop_space_puts(false);
  // The old index still names the old slot, and that slot's parts are still there, so the earlier
  // copy can be read in full.
  EXPECT_EQ(slot_now(), old_slot);
  EXPECT_EQ(space::read_project_copy(*state, key, "Abc", CopyKind::project)->payload, "one");
}

TEST_F(SpaceCopy, ChecksTheRoomBeforeSending) {
  // 90 MiB used plus a 20 MiB payload would make 110 of 100, the figures in the message. The check
  // comes first, so the index is not sent.
  server.set_space_numbers(100 * mib, 90 * mib, 0);
  const std::string payload(20 * mib, 'x');
  const size_t before = server.requests("PUT", "/api/v1/space/p-abc").size();
  auto r = space::upload_project_copy(*state, key, owner, CopyKind::project, payload, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Not enough cloud space for this project: delete projects you no longer need, or turn off the code "
            "backup of a large one (110 / 100 MB)");
  EXPECT_EQ(server.requests("PUT", "/api/v1/space/p-abc").size(), before);
}

TEST_F(SpaceCopy, AnIndexThatDoesNotMatchItsPartsIsNotWhole) {
  ASSERT_TRUE(space::upload_project_copy(*state, key, owner, CopyKind::code, *space::deflate_raw("code"), {}));
  // With no parts the payload is empty, and its hash cannot match that of "other", so the copy is
  // refused as not whole.
  Json index = {{"v", 2}, {"sha256", sha256_hex("other")}, {"parts", 0}};
  server.set_space_item("c-abc", *space::seal_space_item(key, "c-abc", dump_compact(index)));
  auto r = space::read_project_copy(*state, key, "Abc", CopyKind::code);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "This copy in the cloud space is not whole (it may not have finished sending). Back it up again from "
            "the computer it came from.");
  // Opens with the right key but is cut off in the middle of the JSON, so the error is the
  // parser's own, with its position, and not the message above.
  server.set_space_item("c-abc", *space::seal_space_item(key, "c-abc", "{\"parts\":"));
  auto broken = space::read_project_copy(*state, key, "Abc", CopyKind::code);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text.find("line 1"), std::string::npos) << broken.error();
}

TEST_F(SpaceCopy, AHostileCopyCannotFillMemory) {
  // The server holds the key, so each of these opens; none may be taken in whole.
  const auto seal = [&](const std::string& name, const std::string& content) {
    server.set_space_item(name, *space::seal_space_item(key, name, content));
  };
  // Plants an index for slot "s", so its first part is c-abc.s.0, the item whose fetches are
  // counted below.
  const auto index = [&](uint64_t parts) {
    seal("c-abc", dump_compact(Json{{"v", 2}, {"slot", "s"}, {"parts", parts}}));
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string error;
    // How many times the first part may be fetched. Zero means that the index alone was enough to
    // refuse the copy.
    size_t part_gets;
  };
  const std::string too_large = "This item in the cloud space is larger than any this program stores";
  const Case cases[] = {
      {"a huge part count", [&] { index(1'000'000'000); }, "corrupt deflate stream", 0},
      {"a part over 16 MiB",
       [&] {
         index(1);
         // A sound stream, but in a part longer than any upload cuts.
         const std::string stream = *space::deflate_raw(random_bytes(16 * mib + 512));
         ASSERT_GT(stream.size(), 16 * mib);
         seal("c-abc.s.0", stream);
       },
       "corrupt deflate stream", 1},
      {"an item larger than any part",
       [&] {
         index(1);
         // Not sealed at all: the size is refused before the content matters, which is why the
         // message differs.
         server.set_space_item("c-abc.s.0", std::string(17 * mib, 'x'));
       },
       too_large, 1},
  };
  for (const Case& c : cases) {
    c.plant();
    const size_t before = server.requests("GET", "/api/v1/space/c-abc.s.0").size();
    auto r = space::read_project_copy(*state, key, "Abc", CopyKind::code);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // Not retried: the same answer would come again.
    EXPECT_EQ(server.requests("GET", "/api/v1/space/c-abc.s.0").size() - before, c.part_gets) << c.what;
  }
}

}  // namespace

namespace {

TEST(SpaceCopyLog, KeepsTheHistoryOfALogBeingWritten) {
  const auto dir = app::testing::make_temp_dir("molvane-space-log");
  // file is what lies on disk, log what goes into the copy. A last line without its newline is
  // left out, as it may still be being written, and a byte that is not valid UTF-8 becomes U+FFFD
  // (ef bf bd), so the text can be put in JSON.
  struct Case {
    std::string file;
    std::string log;
  } cases[] = {
      {"{\"a\":1}\n{\"b\":2}\n", "{\"a\":1}\n{\"b\":2}\n"},
      {"{\"a\":1}\n{\"b\":", "{\"a\":1}\n"},                   // a torn last line
      {"{\"a\":\"x\xff\"}\n", "{\"a\":\"x\xef\xbf\xbd\"}\n"},  // a bad byte
      {"", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(dir / "t1.jsonl", c.file));
    EXPECT_EQ(space::copy_log_text(dir, "t1"), c.log) << c.file;
  }
  // A log that does not exist gives the same empty text as an empty one, not an error.
  EXPECT_EQ(space::copy_log_text(dir, "missing"), "");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

namespace {

// Peak resident memory since the last reset, from /proc (the reset makes a delta of one step).
void reset_peak_memory() {
  // Where /proc is not there the open fails and nothing is reset.
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}
uint64_t peak_memory_bytes() {
  const std::string status = read_file("/proc/self/status").value_or("");
  const size_t at = status.find("VmHWM:");
  // The kernel gives this figure in kB, hence the 1024; stoull skips the blanks before the number
  // and stops at the unit. Zero means the line was not found, which the test using it rules out.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

class SpaceCopyStream : public SpaceCopy {
 protected:
  // Gives each id a folder of its own on disk and returns a copy of the team as it went into the
  // config, for calls that take the team directly.
  config::Team add_project(const std::string& id) {
    config::Team team = config::default_team();
    team.id = id;
    team.name = "Shop";
    team.cwd = (dir / ("folder-" + id)).string();
    std::filesystem::create_directories(team.cwd);
    facts_of(*state).config.lock()->teams.push_back(team);
    return team;
  }
};

// The copy is written a piece at a time, yet gives other computers the very text the whole document
// gives: Thai letters cut by the pieces' edges, a bad byte, control characters, a torn last line.
TEST_F(SpaceCopyStream, AStreamedCopyIsTheTextOfTheWholeDocument) {
  const config::Team team = add_project("abc");
  // Thai letters take three bytes in UTF-8 and the number at the end varies in length, so the
  // edges of the pieces fall at different places within letters.
  std::string log;
  while (log.size() < 3 * mib) log += R"({"text":"งานของทีม ก)" + std::to_string(log.size() % 97) + "\"}\n";
  log += "{\"text\":\"bad \xff and \x01 \\ \\\"\"}\n{\"text\":\"torn";
  ASSERT_TRUE(write_file_atomic(facts_of(*state).logs_dir / "abc.jsonl", log));
  ASSERT_TRUE(space::backup_project_copy(*state, key, team));
  auto read = space::read_project_copy(*state, key, "abc", CopyKind::project);
  ASSERT_TRUE(read) << read.error();
  // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(read->payload == dump_compact(space::project_copy(*state, team)));

  // Opened as it inflates: the log in a file of its own, exactly the copy's.
  auto opened = space::open_project_copy(*state, key, "abc");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->has_log);
  // The log goes to its own file and is left out of the parsed document, so it does not have to be
  // held in memory with it.
  EXPECT_FALSE(opened->doc.contains("log"));
  EXPECT_EQ(opened->doc["team"], "abc");
  EXPECT_TRUE(read_file(opened->log.path()).value_or("") == space::copy_log_text(facts_of(*state).logs_dir, "abc"));
  const std::filesystem::path work = opened->log.path();
  // Assigning the new copy destroys the old one, and its working file must go with it. The path
  // was noted before, since the old object cannot be asked any more.
  opened = space::open_project_copy(*state, key, "abc");
  EXPECT_FALSE(std::filesystem::exists(work));
}

// Copies other programs wrote: every escape JSON has in the log, and the damage that refuses one.
TEST_F(SpaceCopyStream, TheLogIsReadWithEveryEscapeAndDamageRefusesTheCopy) {
  struct Case {
    std::string doc;
    std::optional<std::string> log;  // none: refused
    Json rest;
  } cases[] = {
      {R"({"v":2,"log":"a\u00e9\u0e01\ud83d\ude00\n\"q\"\\\/\b\f\r\t","board":{"next":1}, "k" : [1,{"x":"}"}] })",
       "a\xc3\xa9\xe0\xb8\x81\xf0\x9f\x98\x80\n\"q\"\\/\b\f\r\t",
       Json{{"v", 2}, {"board", {{"next", 1}}}, {"k", {1, {{"x", "}"}}}}}},
      {R"({"log":null,"n":-1.5e3})", std::nullopt, Json{{"log", nullptr}, {"n", -1.5e3}}},
      {R"({})", std::nullopt, Json::object()},
      {R"({"log":"\ud83d"})", std::nullopt, nullptr},
      {R"({"log":"\ude00"})", std::nullopt, nullptr},
      {"{\"log\":\"a\nb\"}", std::nullopt, nullptr},
      {R"({"log":"a","log":"b"})", std::nullopt, nullptr},
      {R"({"log":"a"} x)", std::nullopt, nullptr},
      {R"([1])", std::nullopt, nullptr},
      {R"({"v":2)", std::nullopt, nullptr},
      {R"({"v":tru})", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // Uploaded the regular way, so parts and hash agree and only the JSON itself can be the cause
    // of a refusal.
    ASSERT_TRUE(space::upload_project_copy(*state, key, {"abc", "Shop"}, CopyKind::project, *space::deflate_raw(c.doc),
                                           Json::object()));
    auto opened = space::open_project_copy(*state, key, "abc");
    if (c.rest.is_null()) {
      ASSERT_FALSE(opened) << c.doc;
      EXPECT_EQ(opened.error().text, "This project copy in the cloud space is damaged and cannot be read") << c.doc;
      continue;
    }
    ASSERT_TRUE(opened) << c.doc << ": " << opened.error();
    EXPECT_EQ(opened->doc, c.rest) << c.doc;
    EXPECT_EQ(opened->has_log, c.log.has_value()) << c.doc;
    if (c.log) EXPECT_EQ(read_file(opened->log.path()).value_or(""), *c.log) << c.doc;
  }
}

// A copy of a few megabytes the server could hand over that inflates past gigabytes: refused while it
// inflates, without the memory its inflated size would take.
TEST_F(SpaceCopyStream, AHostileSmallCopyIsRefusedWithoutItsInflatedSize) {
  add_project("abc");
  z_stream z{};
  // Negative window bits make a raw deflate stream with no header, the form inflate_raw reads;
  // level 1 is the fastest, which matters for this much input.
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string packed;
  std::string out(1 << 20, '\0');
  // Feeds one piece and calls deflate until it leaves room in the output buffer, which shows that
  // it has nothing more to give for now. Only the filled part of the buffer is appended.
  const auto pump = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      packed.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  // Opens a string that stays open through 550 blocks of 4 MiB, 2200 MiB in all, so a reader that
  // gathered the value whole would need that much memory.
  pump(R"({"v":2,"board":")", Z_NO_FLUSH);
  const std::string block(4 * mib, 'a');
  for (size_t made = 0; made < size_t{2200} * mib; made += block.size()) pump(block, Z_NO_FLUSH);
  pump("\"}", Z_FINISH);
  deflateEnd(&z);
  // Small enough to fit into one part, so the limits on parts do not come into play and the
  // refusal has to happen while inflating.
  ASSERT_LT(packed.size(), 16 * mib);
  ASSERT_TRUE(space::upload_project_copy(*state, key, {"abc", "Shop"}, CopyKind::project, packed, Json::object()));
  // Reset only after the stream has been built and uploaded, or the memory used for that would
  // hide what the restore takes.
  reset_peak_memory();
  const uint64_t before = peak_memory_bytes();
  auto r = run("space_restore", {{"team", "abc"}});
  const uint64_t after = peak_memory_bytes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "This project copy in the cloud space is damaged and cannot be read");
  ASSERT_GT(before, 0u);
  // The peak cannot fall between the two readings, so the unsigned difference does not wrap. 256
  // MiB leaves room for ordinary buffers and is far below the inflated 2200 MiB.
  EXPECT_LT(after - before, uint64_t{256} * mib);
}

}  // namespace

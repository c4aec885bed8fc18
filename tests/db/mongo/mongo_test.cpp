/*
 * Checks the MongoDB half of the database commands at three levels: JSON text turned into BSON and
 * back, the judgement whether a command only reads, and whole calls made over a connection. The
 * calls go to a fake server held by the fixture, which is loaded with documents or collection
 * names first and asked afterwards what it received or still holds. A test that expects a refusal
 * therefore checks two things, the message and that nothing reached the server. Expected messages
 * are English, so the language has to be set before any of them is compared.
 */
#include "db/mongo/mongo.hpp"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "db/mongo/docs.hpp"
#include "fakes/mongo_wire.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {
namespace {

using test_fakes::MongoWire;

config::DbConn conn_to(std::uint16_t port) {
  config::DbConn c;
  c.id = "m1";
  c.kind = "mongodb";
  c.host = "127.0.0.1";
  c.port = port;
  // The blanks are deliberate: each call built from this connection has to trim the name, and the
  // tests below expect "shop" wherever it shows.
  c.database = " shop ";
  return c;
}

// Success yields "<ok>" rather than an empty string, so a call that should have failed shows up
// plainly in the comparison with the expected message.
template <typename T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error();
}

// Short waits, so that a failure to reach the fake shows quickly.
MongoWaits quick() { return {.server_selection = std::chrono::seconds(10), .connect = std::chrono::seconds(10)}; }

// A vector of pairs, since a map would lose the two things the callers check: the order of the
// members and a key that occurs twice.
std::vector<std::pair<std::string, bson_type_t>> members(const bson_t* doc) {
  std::vector<std::pair<std::string, bson_type_t>> out;
  bson_iter_t iter;
  bson_iter_init(&iter, doc);
  while (bson_iter_next(&iter)) out.emplace_back(bson_iter_key(&iter), bson_iter_type(&iter));
  return out;
}

// The framework builds a new fixture object for each test, so documents, stalls and recorded
// commands do not carry over from one test to the next. A fatal failure in SetUp, here a fake
// without a port, skips the test body.
class MongoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_lang("en");
    ASSERT_NE(wire.port(), 0);
  }
  MongoWire wire;
};

TEST(MongoDocument, ReadsExtendedJsonInOrder) {
  auto doc = parse_json_document(
      R"({"b":2147483647,"a":2147483648,"b":1.5,"big":18446744073709551615,"n":{"$numberLong":"5"},)"
      R"("id":{"$oid":"5f0000000000000000000001"},"when":{"$date":{"$numberLong":"-1000"}},"x":1e1})");
  ASSERT_TRUE(doc) << doc.error();
  using P = std::pair<std::string, bson_type_t>;
  // Whole numbers take the smallest type that holds them: 2147483647 is the last 32-bit value,
  // 2147483648 becomes 64-bit, and 18446744073709551615 is past the signed 64-bit range and falls
  // back to a double. A fraction or an exponent makes a double too, even for 1e1, which is 10. The
  // key "b" comes twice and both members stay.
  EXPECT_EQ(members(doc->get()), (std::vector<P>{{"b", BSON_TYPE_INT32},
                                                 {"a", BSON_TYPE_INT64},
                                                 {"b", BSON_TYPE_DOUBLE},
                                                 {"big", BSON_TYPE_DOUBLE},
                                                 {"n", BSON_TYPE_INT64},
                                                 {"id", BSON_TYPE_OID},
                                                 {"when", BSON_TYPE_DATE_TIME},
                                                 {"x", BSON_TYPE_DOUBLE}}));
  auto out = parse_json_document(
      R"({"id":{"$oid":"5f0000000000000000000001"},"old":{"$date":{"$numberLong":"-1000"}},)"
      R"("new":{"$date":"2020-05-01T10:00:00Z"},"i":{"$numberInt":"7"},"l":{"$numberLong":"9000000000"}})");
  ASSERT_TRUE(out) << out.error();
  // Compared as text, so that the order and exact spelling count. A date before 1970 keeps its
  // milliseconds (-1000 is one second before the epoch), a later one becomes ISO text, and both
  // integer wrappers turn into plain numbers.
  EXPECT_EQ(dump_compact(mongo_doc_to_json(out->get())),
            R"({"id":{"$oid":"5f0000000000000000000001"},"old":{"$date":{"$numberLong":"-1000"}},)"
            R"("new":{"$date":"2020-05-01T10:00:00Z"},"i":7,"l":9000000000})");
}

TEST(MongoDocument, RefusesWhatIsNotADocument) {
  apply_lang("en");
  struct Case {
    std::string_view text;
    std::string_view error_start;  // empty: reads as the empty document
  };
  // Blank text, no-break spaces included, reads as the empty document, yet a no-break space in
  // front of an object is invalid JSON. A lone $oid is written as an object but denotes a single
  // value, so it is refused like an array or a string.
  const Case cases[] = {
      {"", ""},
      {"  \n ", ""},
      {"\u00a0\u00a0", ""},
      {"[1]", "Must be a JSON object"},
      {"\"x\"", "Must be a JSON object"},
      {R"({"$oid":"5f0000000000000000000001"})", "Must be a JSON object"},
      {R"({"a":1,})", "Invalid JSON: "},
      {"\u00a0{\"a\":1}", "Invalid JSON: "},
  };
  for (const auto& c : cases) {
    auto doc = parse_json_document(c.text);
    if (c.error_start.empty()) {
      ASSERT_TRUE(doc) << c.text << ": " << doc.error();
      EXPECT_TRUE(members(doc->get()).empty()) << c.text;
    } else {
      ASSERT_FALSE(doc) << c.text;
      EXPECT_TRUE(doc.error().starts_with(c.error_start)) << c.text << ": " << doc.error();
    }
  }
  // This text is well-formed JSON and only the id in it is bad, since an ObjectId takes 24 hex
  // digits. The error must not blame the JSON syntax.
  auto bad_oid = parse_json_document(R"({"_id":{"$oid":"xyz"}})");
  ASSERT_FALSE(bad_oid);
  EXPECT_FALSE(bad_oid.error().empty());
  EXPECT_FALSE(bad_oid.error().starts_with("Invalid JSON")) << bad_oid.error();
}

TEST(MongoDocument, ReadCheck) {
  struct Case {
    std::string_view text;
    bool read;
  };
  // The command name is matched with its case, and a writing stage is found however deep it sits,
  // as the $out within $facet within explain. A key repeated at the top level fails the check,
  // while one repeated inside a filter passes. Empty or unreadable text counts as no read,
  // although the parser accepts empty text as a document.
  const Case cases[] = {
      {R"({"find": "users", "filter": {"age": {"$gt": 3}}})", true},
      {R"({"aggregate": "users", "pipeline": [{"$match": {}}]})", true},
      {R"({"aggregate": "users", "pipeline": [{"$match": {}}, {"$merge": {"into": "x"}}]})", false},
      {R"({"aggregate": "users", "pipeline": [{"$out": "copy"}]})", false},
      {R"({"explain": {"aggregate": "u", "pipeline": [{"$facet": {"a": [{"$out": "c"}]}}]}})", false},
      {R"({"insert": "users", "documents": []})", false},
      {R"({"Find": "users"})", false},
      {R"({"find": "a", "find": "b"})", false},
      {R"({"find": "a", "filter": {}, "filter": {"x": 1}})", false},
      {R"({"find": "a", "filter": {"x": 1, "x": 2}})", true},
      {"{}", false},
      {"", false},
      {"[]", false},
      {R"({"find": )", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mongo_reads_only(c.text), c.read) << c.text;
}

TEST_F(MongoTest, TestAndListCollections) {
  // Given out of order, so that the listing below has to sort the names itself.
  wire.set_collections({"b", "A", "a"});
  EXPECT_EQ(mongo_test(conn_to(wire.port()), std::nullopt, {}, quick()), "Connected \u00b7 3 collections");
  auto list = mongo_list_objects(conn_to(wire.port()), std::nullopt, {}, quick());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, Json::parse(R"([{"name":"A","kind":"collection"},{"name":"a","kind":"collection"},)"
                               R"({"name":"b","kind":"collection"}])"));
  // The ping and the listing went to the trimmed database name.
  auto got = wire.received();
  // Fatal, because the two lines after it index into the list.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(Json::parse(got[0]), Json::parse(R"({"ping":1,"$db":"shop"})"));
  EXPECT_EQ(Json::parse(got[1]).value("$db", ""), "shop");
  // The client library, opened by the first connection, left no statistics file of this process.
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/mongoc-" + std::to_string(::getpid())));
}

TEST_F(MongoTest, FindPagesTheCollectionWithTheLimitClamped) {
  wire.set_docs({R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"n":1})", R"({"_id":2,"n":2})", R"({"_id":3,"n":3})"});
  auto find = [&](std::string filter, uint64_t skip, int64_t limit) {
    return mongo_find_docs(conn_to(wire.port()), std::nullopt, "docs", filter, skip, limit, {}, quick());
  };
  struct Case {
    uint64_t skip;
    int64_t limit;
    size_t docs;
  };
  // Limits of -5 and 0 are raised to 1, so each gives one document. A skip of 5 passes the end of
  // the three documents and gives an empty page, not an error, while the total stays 3. The blank
  // filter matches everything.
  for (const Case& c : {Case{0, -5, 1}, Case{0, 0, 1}, Case{0, 1000, 3}, Case{1, 200, 2}, Case{5, 10, 0}}) {
    auto page = find("  ", c.skip, c.limit);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ((*page)["docs"].size(), c.docs) << c.skip << " " << c.limit;
    EXPECT_EQ((*page)["total"], 3);
    EXPECT_EQ((*page)["skip"], c.skip);
  }
  EXPECT_EQ(find("", 0, 1)->at("docs")[0], Json::parse(R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"n":1})"));
  EXPECT_EQ(error_text(find("[1]", 0, 10)), "Must be a JSON object");
  // A cursor lost after its first batch fails the find rather than passing for a short page.
  wire.fail_cursor();
  auto broken = find("", 0, 200);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("cursor id 7 not found"), std::string::npos) << broken.error();
}

// A page reads JSON numbers as doubles: a 64-bit integer it cannot hold exactly comes as a $numberLong,
// so a delete by the _id the page was given reaches that document.
TEST_F(MongoTest, IntegersPastWhatAPageNumberHoldsKeepTheirExactValue) {
  // The values sit around 2^53, which is 9007199254740992. One below it is still a plain number;
  // 2^53 itself is wrapped, because 2^53 + 1 would round to the same double. The negative value
  // checks that the rule also reaches into arrays and nested documents.
  wire.set_docs({R"({"_id":{"$numberLong":"9007199254740993"},"big":{"$numberLong":"9007199254740992"},)"
                 R"("most":{"$numberLong":"9007199254740991"},"in":[{"low":{"$numberLong":"-9007199254740993"}}]})"});
  auto page = mongo_find_docs(conn_to(wire.port()), std::nullopt, "docs", "", 0, 10, {}, quick());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["docs"][0],
            Json::parse(R"({"_id":{"$numberLong":"9007199254740993"},"big":{"$numberLong":"9007199254740992"},)"
                        R"("most":9007199254740991,"in":[{"low":{"$numberLong":"-9007199254740993"}}]})"));
  // The _id goes back just as the page gave it. Rounded to 9007199254740992 it would match
  // nothing, and the count would be 0.
  auto gone = mongo_delete(conn_to(wire.port()), std::nullopt, "docs", (*page)["docs"][0]["_id"], {}, quick());
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(*gone, 1u);
  EXPECT_TRUE(wire.docs().empty());
}

TEST_F(MongoTest, SaveReplacesByIdOrInsertsAndDeleteTakesTheConvertedId) {
  const std::string oid = R"({"$oid":"65a1b2c3d4e5f60718293a4b"})";
  wire.set_docs({R"({"_id":)" + oid + R"(,"n":1})"});
  auto save = [&](std::string doc) {
    return mongo_save_doc(conn_to(wire.port()), std::nullopt, "docs", doc, {}, quick());
  };
  // The same hex as a plain string is another _id.
  EXPECT_EQ(error_text(save(R"({"_id":"65a1b2c3d4e5f60718293a4b","n":2})")),
            "No document with this _id (it may have been deleted)");
  // An _id that matches replaces that document, and a document without one is inserted. An _id
  // that matches nothing is an error, as above, and does not insert.
  EXPECT_EQ(save(R"({"_id":)" + oid + R"(,"n":2})"), std::string("Saved"));
  EXPECT_EQ(save(R"({"n":3})"), std::string("New document added"));
  auto docs = wire.docs();
  ASSERT_EQ(docs.size(), 2u);
  // The fake hands its documents back with typed numbers, hence the wrapper around 2.
  EXPECT_EQ(Json::parse(docs[0])["n"], Json::parse(R"({"$numberInt":"2"})"));
  auto remove = [&](Json id) { return mongo_delete(conn_to(wire.port()), std::nullopt, "docs", id, {}, quick()); };
  // The answer is the number of documents deleted, so a second delete of the same _id succeeds
  // with 0.
  EXPECT_EQ(remove(Json::parse(oid)), 1u);
  EXPECT_EQ(remove(Json::parse(oid)), 0u);  // already gone
  EXPECT_EQ(wire.docs().size(), 1u);
}

TEST_F(MongoTest, RunsTheDocumentAsTyped) {
  auto run = mongo_run_statement(conn_to(wire.port()), std::nullopt,
                                 R"({"find":"users","b":1,"a":{"$numberLong":"2"}})", ReadGuard::on, {}, quick());
  ASSERT_TRUE(run) << run.error();
  const Json& echo = (*run)["reply"]["echo"];
  ASSERT_TRUE(echo.is_object()) << dump_compact(*run);
  std::vector<std::string> keys;
  for (const auto& [k, v] : echo.items()) keys.push_back(k);
  // The first key of a MongoDB command names it, so the order must survive the trip; sorted keys
  // would begin with "a". Only the first three are compared, since more may follow them, and this
  // size check keeps the range below within the vector.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3), (std::vector<std::string>{"find", "b", "a"}));
  EXPECT_EQ(echo["a"], 2);
  // The owner's run sends writes too.
  EXPECT_TRUE(mongo_run_statement(conn_to(wire.port()), std::nullopt, R"({"insert":"u","documents":[{"x":1}]})",
                                  ReadGuard::off, {}, quick()));
  // A reply with ok 0 has to come back as an error that carries the server's own message.
  wire.answer("boom", R"({"ok":0,"errmsg":"no such command: 'boom'","code":59,"codeName":"CommandNotFound"})");
  auto boom = mongo_run_statement(conn_to(wire.port()), std::nullopt, R"({"boom":1})", ReadGuard::off, {}, quick());
  ASSERT_FALSE(boom);
  EXPECT_NE(boom.error().find("no such command"), std::string::npos) << boom.error();
}

TEST_F(MongoTest, GuardRefusesBeforeSending) {
  // The last text is cut off and cannot be parsed. With the guard on it gets the same read-only
  // answer as a write, not a syntax error.
  const std::string_view refused[] = {
      R"({"insert":"u","documents":[]})",
      R"({"find":"a","find":"b"})",
      R"({"aggregate":"users","pipeline":[{"$out":"copy"}]})",
      R"({"find":)",
  };
  for (auto text : refused) {
    EXPECT_EQ(mongo_run_statement(conn_to(wire.port()), std::nullopt, text, ReadGuard::on, {}, quick()),
              fail("This connection is read-only"))
        << text;
  }
  EXPECT_TRUE(wire.received().empty());
  config::DbConn bad = conn_to(wire.port());
  // Pasted into a connection string, this host would end at the slash and the rest would be read
  // as options, with the port swallowed by the last one. It is refused as a host instead.
  bad.host = "x/?tls=false&y=";
  EXPECT_EQ(mongo_test(bad, std::nullopt, {}, quick()), fail("Invalid database host"));
}

// A "$db" in the document would run the command on that database: only the connection's own passes.
TEST_F(MongoTest, ADbOtherThanTheConnectionsIsRefused) {
  // The rule holds with the guard on or off. The document's "$db" is compared exactly: "shop " is
  // refused although the connection's own name is trimmed, and so is a value that is not a string.
  for (auto guard : {ReadGuard::on, ReadGuard::off}) {
    for (std::string_view text : {R"({"find":"users","$db":"admin"})", R"({"find":"users","$db":"shop ","x":1})",
                                  R"({"find":"users","$db":1})"}) {
      EXPECT_EQ(mongo_run_statement(conn_to(wire.port()), std::nullopt, text, guard, {}, quick()),
                fail("The command may use only this connection's database (shop)"))
          << text;
    }
  }
  // The owner's run sends repeated keys as typed: every "$db" among them is judged.
  EXPECT_EQ(mongo_run_statement(conn_to(wire.port()), std::nullopt, R"({"ping":1,"$db":"shop","$db":"admin"})",
                                ReadGuard::off, {}, quick()),
            fail("The command may use only this connection's database (shop)"));
  EXPECT_TRUE(wire.received().empty());
  auto own = mongo_run_statement(conn_to(wire.port()), std::nullopt, R"({"find":"users","$db":"shop"})", ReadGuard::on,
                                 {}, quick());
  EXPECT_TRUE(own) << own.error();
}

TEST_F(MongoTest, StalledServerEndsTheCall) {
  wire.stall("find");
  // Declared before the future: the destructor of a future from std::async waits for its task, so
  // the variables the lambda captures by reference outlive the call.
  MongoWaits waits = quick();
  waits.socket = std::chrono::milliseconds(500);
  auto run = std::async(std::launch::async, [&] {
    return mongo_run_statement(conn_to(wire.port()), std::nullopt, R"({"find":"users"})", ReadGuard::on, {}, waits);
  });
  // The socket wait of half a second should end the call; the 60 seconds are only a generous bound
  // for a slow machine.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST(MongoConnect, PasswordNeverInTheError) {
  apply_lang("en");
  // Nothing listens on port 1: the server selection fails.
  config::DbConn c = conn_to(1);
  c.user = "dev-user";
  MongoWaits waits{.server_selection = std::chrono::milliseconds(300), .connect = std::chrono::milliseconds(300)};
  // The password holds characters that a URI must escape. The search below is for its tail "9876",
  // which reads the same escaped or not, so either form in the message would be found.
  auto r = mongo_test(c, std::string("p@ss:w/rd-9876"), {}, waits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("9876"), std::string::npos) << r.error();
  std::stop_source stop;
  // Stopped before the call begins: the answer must be the stop message, not the failure to
  // connect that the same port gave above.
  stop.request_stop();
  EXPECT_EQ(mongo_test(c, std::nullopt, stop.get_token(), waits), fail("Stopped, as you asked"));
}

}  // namespace
}  // namespace molvane::db

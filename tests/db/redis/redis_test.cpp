/*
 * Runs the Redis client code against two kinds of peer and checks the replies, JSON forms and
 * error texts it gives back. RedisTest starts a real redis-server and covers commands, RESP3
 * kinds, passwords, stopping and time limits; the TLS test starts a server with a certificate made
 * on the spot. ScriptedRedis plays back raw RESP instead, for what a real server would not readily
 * send: huge key pages, old servers without HELLO, broken replies. A scripted peer answers by
 * position, so a client that sends one command more or fewer shifts the replies after it, and its
 * command log can be read once the client is done.
 */
#include "db/redis/redis.hpp"
#include "db/redis/keys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "frame/i18n.hpp"
#include "support/env.hpp"
#include "support/loopback.hpp"
#include "support/redis_server.hpp"

namespace molvane::db {
namespace {

using test_support::RedisServer;

// The password is not part of the connection: tests hand it to the client call separately, or
// std::nullopt for none. An empty database leaves the client on index 0.
config::DbConn conn_to(const RedisServer& server, std::string database = "") {
  config::DbConn c;
  c.id = "r1";
  c.kind = "redis";
  c.host = "127.0.0.1";
  c.port = server.port();
  c.database = std::move(database);
  return c;
}

// Takes the words by value so that a test can pass a braced list; the empty second argument is a
// stop token that never fires. ScriptedRedis has to write ::send for the socket call, because
// inside this namespace the plain name finds this helper first.
Result<RedisReply> send(RedisConn& c, std::vector<std::string> args) { return c.command(args, {}); }

// GoogleTest builds a new fixture for each test, so each one starts its own server and sees no
// keys left by another. The server member is constructed before SetUp runs, which is why SetUp can
// check its port, and a failed check there skips the test body. The language is set because the
// tests compare English texts.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_lang("en");
    ASSERT_NE(server.port(), 0) << "redis-server did not start";
  }
  // ReadsEveryResp3Kind sends DEBUG PROTOCOL, which a Redis server refuses under its default
  // settings.
  RedisServer server{{"--enable-debug-command", "yes"}};
};

TEST(RedisHost, OnlyNamesAndAddressesPass) {
  struct Case {
    std::string_view host;
    bool valid;
  };
  // An empty host is valid and stands for the default. An IPv6 address needs its brackets and may
  // not carry a zone. "1.2.3" has legal characters throughout but is refused as an address with
  // too few parts, and "h:6379" is refused because the port has its own field.
  const Case cases[] = {
      {"", true},
      {"localhost", true},
      {"db-1.example.com", true},
      {"10.0.0.7", true},
      {"[::1]", true},
      {"[fe80::1%25eth0]", false},
      {"x/?tls=false&y=", false},
      {"user@host", false},
      {"a b", false},
      {"host#frag", false},
      {"h?x=1", false},
      {"h&x", false},
      {"::1", false},
      {"[::1", false},
      {"1.2.3", false},
      {"-x", false},
      {"host\n", false},
      {"a..b", false},
      {"h\tx", false},
      {"h:6379", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_db_host(c.host), c.valid) << c.host;
}

// Double quotes decode escapes and single quotes keep them: "a\tb" gives three characters with a
// tab in the middle, 'a\tb' gives four with the backslash. Quoted and bare pieces that touch form
// one word, so ab"c d"ef becomes "abc def". A no-break space separates words like a plain one, an
// unclosed quote ends with the line, and a lone trailing backslash is dropped.
TEST(RedisLine, SplitsWordsWithQuotes) {
  struct Case {
    std::string_view line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {R"(SET "a b" 'c d')", {"SET", "a b", "c d"}},
      {R"(ECHO "")", {"ECHO", ""}},
      {R"(SET "a\tb" 'a\tb')", {"SET", "a\tb", "a\\tb"}},
      {R"(ECHO "say \"hi\"\n")", {"ECHO", "say \"hi\"\n"}},
      {R"(SET ab"c d"ef x)", {"SET", "abc def", "x"}},
      {"  GET\u00a0k  ", {"GET", "k"}},
      {"   ", {}},
      {R"(ECHO "open)", {"ECHO", "open"}},
      {R"(ECHO "trail\)", {"ECHO", "trail"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_redis_line(c.line), c.words) << c.line;
}

TEST(RedisLine, GuardRefusesWritesBeforeConnecting) {
  apply_lang("en");
  // Nothing listens on this port: a refusal that connected first would read as a connection error.
  config::DbConn nowhere;
  nowhere.kind = "redis";
  nowhere.port = 1;
  // With the guard on, the command word is judged from the typed line alone, so the answer is the
  // refusal even though no server could be reached.
  auto flush = redis_run_statement(nowhere, std::nullopt, "FLUSHALL", ReadGuard::on, {});
  EXPECT_EQ(flush, fail("This connection is read-only: FLUSHALL is not allowed"));
  // A line of blanks splits into no words at all, and that has its own message rather than being
  // sent as an empty command.
  auto empty = redis_run_statement(nowhere, std::nullopt, "   ", ReadGuard::on, {});
  EXPECT_EQ(empty, fail("Type a Redis command first"));
  // The host is checked ahead of the connection too: the expected text is the host error, not a
  // failure to connect.
  nowhere.host = "x/?tls=false&y=";
  EXPECT_EQ(redis_test(nowhere, std::nullopt, {}), fail("Invalid database host"));
}

TEST_F(RedisTest, TestCountsTheKeys) {
  auto c = redis_connect(conn_to(server), std::nullopt, {});
  ASSERT_TRUE(c) << c.error();
  for (int i = 0; i < 42; ++i) ASSERT_TRUE(send(*c, {"SET", "k" + std::to_string(i), "v"}));
  // redis_test opens its own connection, so the count shows what the server holds in index 0,
  // where the loop wrote k0 to k41. The second call passes " 3 " with blanks around it, which are
  // trimmed before the index is read.
  EXPECT_EQ(redis_test(conn_to(server), std::nullopt, {}), "Connected (PONG) \u00b7 42 keys");
  // Another database index holds none of them.
  EXPECT_EQ(redis_test(conn_to(server, " 3 "), std::nullopt, {}), "Connected (PONG) \u00b7 0 keys");
}

TEST_F(RedisTest, TypedLinesKeepQuotedWords) {
  // Every redis_run_statement here connects anew, so what one line stores reaches the next through
  // the server and not through a shared connection.
  auto set = redis_run_statement(conn_to(server), std::nullopt, R"(SET "a b" 'c d')", ReadGuard::off, {});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, Json({{"reply", "OK"}}));
  auto get = redis_run_statement(conn_to(server), std::nullopt, R"(GET "a b")", ReadGuard::on, {});
  ASSERT_TRUE(get) << get.error();
  EXPECT_EQ(*get, Json({{"reply", "c d"}}));
  // A read typed in lower case passes the guard and is sent as typed.
  EXPECT_EQ(redis_run_statement(conn_to(server), std::nullopt, R"(get "a b")", ReadGuard::on, {}),
            Json({{"reply", "c d"}}));
  // The value under this key is "c d", which is no integer, so the server answers with an error.
  // That comes back as a failed result, not as a reply object.
  auto wrong = redis_run_statement(conn_to(server), std::nullopt, R"(INCR "a b")", ReadGuard::off, {});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("ERR ")) << wrong.error();
}

TEST_F(RedisTest, ArgumentsAndValuesAreBinarySafe) {
  auto c = redis_connect(conn_to(server), std::nullopt, {});
  ASSERT_TRUE(c) << c.error();
  // The length is given because the key holds a NUL, where a plain C string would end. The bytes
  // after it look like RESP framing, so a client that split on line ends instead of counting bytes
  // would break here.
  const std::string key("k\0\r\n*1", 6);
  // Ten bytes: the nine written ones and the NUL that closes the literal.
  const std::string value("\xff\x00\r\n$-1\r\n", 10);
  ASSERT_TRUE(send(*c, {"SET", key, value}));
  auto got = send(*c, {"GET", key});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->kind, RedisReply::Kind::bulk);
  EXPECT_EQ(got->text, value);
  // The raw reply keeps its bytes, but JSON text must be UTF-8, so 0xff turns into the three bytes
  // of U+FFFD: ten bytes become twelve. The NUL and the line ends pass through unchanged.
  EXPECT_EQ(redis_to_json(*got), std::string("\xef\xbf\xbd\0\r\n$-1\r\n", 12));
  auto missing = send(*c, {"GET", "nothing"});
  ASSERT_TRUE(missing);
  // A missing key is a successful reply that holds null, so callers tell it from a failure by the
  // result and from an empty string by the JSON.
  EXPECT_EQ(redis_to_json(*missing), nullptr);
}

TEST_F(RedisTest, ReadsEveryResp3Kind) {
  auto c = redis_connect(conn_to(server), std::nullopt, {});
  ASSERT_TRUE(c) << c.error();
  // The kinds below exist on the wire in RESP3; had the client fallen back to RESP2, the server
  // would send plainer forms and the table would not apply.
  ASSERT_EQ(c->protocol(), 3);
  struct Case {
    std::string_view what;
    Json json;
  };
  // A big number stays text because it does not fit a JSON integer. A map becomes a list of pairs,
  // since its keys may be numbers as here and a JSON object takes only strings. A set becomes a
  // plain array.
  const Case cases[] = {
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"double", 3.141},
      {"bignum", "big-number(1234567999999999999999999999999999999)"},
      {"verbatim", R"(verbatim-string(Text,"This is a verbatim\nstring"))"},
      {"map", Json::parse(R"([[0,false],[1,true],[2,false]])")},
      {"set", Json::parse("[0,1,2]")},
      {"attrib", R"(attribute(bulk-string('"Some real reply following the attribute"')))"},
  };
  for (const auto& k : cases) {
    auto r = send(*c, {"DEBUG", "PROTOCOL", std::string(k.what)});
    ASSERT_TRUE(r) << k.what << ": " << r.error();
    EXPECT_EQ(redis_to_json(*r), k.json) << k.what;
  }
  // The hash of a RESP3 server arrives as a map: pairs of field and value.
  ASSERT_TRUE(send(*c, {"HSET", "h", "a", "x", "b", "y"}));
  EXPECT_EQ(redis_to_json(*send(*c, {"HGETALL", "h"})), Json::parse(R"([["a","x"],["b","y"]])"));
}

// These replies are built by hand, so the conversion is tested without a server that would have to
// produce them. Nested items use the same text form as the outer one, such as int(7) inside the
// push.
TEST(RedisReplyForms, RareKindsReadAsText) {
  RedisReply push;
  push.kind = RedisReply::Kind::push;
  push.text = "message";
  RedisReply item;
  item.kind = RedisReply::Kind::integer;
  item.integer = 7;
  push.items = {item};
  EXPECT_EQ(redis_to_json(push), "push(message, [int(7)])");
  RedisReply err;
  err.kind = RedisReply::Kind::error;
  err.text = "WRONGTYPE";
  err.detail = "Operation against a key";
  EXPECT_EQ(redis_to_json(err), "Server error: `WRONGTYPE: Operation against a key`");
  RedisReply bytes;
  bytes.kind = RedisReply::Kind::bulk;
  // The length of 2 keeps the NUL. 0xff cannot start a UTF-8 character, so the bytes are listed as
  // numbers, [255, 0], where readable text would be shown as a quoted bulk-string.
  bytes.text = std::string("\xff\0", 2);
  RedisReply attribute;
  attribute.kind = RedisReply::Kind::attribute;
  attribute.items = {bytes};
  EXPECT_EQ(redis_to_json(attribute), "attribute(binary-data([255, 0]))");
  RedisReply nan;
  nan.kind = RedisReply::Kind::number;
  // JSON has no NaN, so the number becomes null.
  nan.number = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(redis_to_json(nan), nullptr);
}

TEST_F(RedisTest, PasswordAndDatabaseIndex) {
  RedisServer guarded({"--requirepass", "s3cret pass"});
  ASSERT_NE(guarded.port(), 0);
  // "+2" must be read as index 2. The last two counts prove it: the key x is found through "+2"
  // and is absent from database 0, where an unread index would have put it.
  config::DbConn c = conn_to(guarded, "+2");
  auto denied = redis_connect(c, std::string("wrong-password-123"), {});
  ASSERT_FALSE(denied);
  // The refusal may say why the login failed but must not repeat the password that was tried.
  EXPECT_EQ(denied.error().find("wrong-password-123"), std::string::npos) << denied.error();
  EXPECT_FALSE(redis_run_statement(c, std::nullopt, "PING", ReadGuard::on, {}));
  auto set = redis_run_statement(c, std::string("s3cret pass"), "SET x 1", ReadGuard::off, {});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(redis_test(c, std::string("s3cret pass"), {}), "Connected (PONG) \u00b7 1 keys");
  c.database = "-1";  // not an index: database 0
  EXPECT_EQ(redis_test(c, std::string("s3cret pass"), {}), "Connected (PONG) \u00b7 0 keys");
}

// A server's error may quote what it was sent; the password stays masked in it after connecting too.
TEST_F(RedisTest, ThePasswordIsMaskedInACommandsError) {
  RedisServer guarded({"--requirepass", "s3cret pass"});
  ASSERT_NE(guarded.port(), 0);
  // The password is typed as the command word, so the server's unknown-command error quotes it
  // back. The guard is off, as otherwise the line would be refused here and never reach the
  // server.
  auto echoed =
      redis_run_statement(conn_to(guarded, ""), std::string("s3cret pass"), "\"s3cret pass\" x", ReadGuard::off, {});
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().find("s3cret"), std::string::npos) << echoed.error();
  // Finding the mask shows that the server did quote the word; without this check, an error that
  // quotes nothing would pass the test as well.
  EXPECT_NE(echoed.error().find("***"), std::string::npos) << echoed.error();
}

TEST_F(RedisTest, StopEndsABlockingPop) {
  // The source is declared before the future on purpose: a future from std::async waits for its
  // thread when destroyed, and locals are destroyed in reverse order, so the thread cannot outlive
  // the stop source it refers to.
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return redis_run_statement(conn_to(server), std::nullopt, "BLPOP nothing 0", ReadGuard::off, stop.get_token());
  });
  // The pop is waiting on the server before the stop is asked.
  auto c = redis_connect(conn_to(server), std::nullopt, {});
  ASSERT_TRUE(c);
  // The wait also ends when INFO fails, so that a lost connection is reported by the assertion
  // after it rather than by running out the wait.
  bool answered = true;
  molvane::testing::eventually([&] {
    auto clients = send(*c, {"INFO", "clients"});
    answered = static_cast<bool>(clients);
    return !answered || clients->text.find("blocked_clients:1") != std::string::npos;
  });
  ASSERT_TRUE(answered);
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get(), fail("Stopped, as you asked"));
}

TEST_F(RedisTest, ACommandEndsAtItsTimeLimit) {
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    // BLPOP with a timeout of 0 waits without end on the server, so only the client's own limit,
    // the trailing 1, can end this call.
    return redis_run_statement(conn_to(server), std::nullopt, "BLPOP nothing 0", ReadGuard::off, stop.get_token(), 1);
  });
  // Past a generous bound the test stops it itself, which answers differently.
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) stop.request_stop();
  auto r = run.get();
  ASSERT_FALSE(r);
  // The text tells the two endings apart: a stop from the test would answer "Stopped, as you
  // asked" and fail here.
  EXPECT_TRUE(r.error().starts_with("Timed out talking to ")) << r.error();
}

// A self-signed certificate for "localhost" (its own trust anchor) and its key, as PEM files.
void write_localhost_cert(const std::filesystem::path& cert, const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, the one that allows the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day from now, in seconds, so a small clock difference does not
  // make it look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed; the extension context below
  // names x in both roles for the same reason.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The alternative name is what host checks compare with, and CA:TRUE lets the same certificate
  // act as the root that it is verified against.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:localhost"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above; a change
  // after it would make the certificate invalid.
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  // With no cipher and no passphrase the key is written unencrypted, so the server can load it
  // without asking.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

TEST(RedisTls, CertificateAndHostAreVerified) {
  apply_lang("en");
  std::string tmpl = (std::filesystem::temp_directory_path() / "molvane-redis-tls-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds the
  // real directory name afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir = tmpl;
  write_localhost_cert(dir / "cert.pem", dir / "key.pem");
  RedisServer server({"--tls-cert-file", (dir / "cert.pem").string(), "--tls-key-file", (dir / "key.pem").string(),
                      "--tls-ca-cert-file", (dir / "cert.pem").string(), "--tls-auth-clients", "no"},
                     test_support::RedisListen::tls);
  ASSERT_NE(server.port(), 0) << "redis-server did not start with TLS";
  config::DbConn c = conn_to(server);
  c.tls = true;
  c.host = "localhost";
  {
    // SSL_CERT_FILE names the file OpenSSL takes its trusted roots from. Without it nothing
    // vouches for the self-signed certificate, so the handshake has to fail. The inner scope ends
    // before the next ScopedEnv sets the same variable.
    test_support::ScopedEnv roots("SSL_CERT_FILE", nullptr);
    auto untrusted = redis_connect(c, std::nullopt, {});
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().starts_with("TLS to localhost:")) << untrusted.error();
  }
  test_support::ScopedEnv roots("SSL_CERT_FILE", (dir / "cert.pem").string());
  EXPECT_EQ(redis_test(c, std::nullopt, {}), "Connected (PONG) \u00b7 0 keys");
  // The certificate names localhost, not the address.
  c.host = "127.0.0.1";
  // The root is still trusted at this point, so the host check alone can cause this failure.
  auto mismatch = redis_connect(c, std::nullopt, {});
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().starts_with("TLS to 127.0.0.1:")) << mismatch.error();
  // A plain connection to the TLS port does not get through either.
  c.tls = false;
  EXPECT_FALSE(redis_test(c, std::nullopt, {}));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A peer that answers each complete command with the next of its scripted replies, as raw RESP, and
// keeps the commands it got.
class ScriptedRedis {
 public:
  // The socket listens before the thread starts, so port() is valid at once and a client may
  // connect before serve reaches accept. A client has to connect: accept has no time limit, and
  // the destructor waits for the thread.
  explicit ScriptedRedis(std::vector<std::string> replies) : replies_(std::move(replies)) {
    socket_ = test_support::listen_on_loopback();
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRedis() {
    if (thread_.joinable()) thread_.join();
    ::close(socket_.fd);
  }
  std::uint16_t port() const { return socket_.port; }
  // Only after the client is done.
  const std::vector<std::vector<std::string>>& commands() {
    // The join ends the only writer of commands_, so the log can be read without a lock. The
    // thread finishes after its last reply, when the client closes, or after 30 seconds of
    // silence.
    if (thread_.joinable()) thread_.join();
    return commands_;
  }

 private:
  // Takes one command off the front of buf when it is complete.
  static std::optional<std::vector<std::string>> take(std::string& buf) {
    // Parsing moves this cursor and leaves buf alone until the command is complete, so a partial
    // command is parsed again from its start when more bytes arrive. For
    // "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n" it goes 4, 8, 13, 17, 20.
    std::size_t at = 0;
    auto number = [&](char mark) -> std::optional<std::size_t> {
      std::size_t end = buf.find("\r\n", at);
      if (end == std::string::npos || buf[at] != mark) return std::nullopt;
      std::size_t n = std::stoul(buf.substr(at + 1, end - at - 1));
      at = end + 2;
      return n;
    };
    auto count = number('*');
    if (!count) return std::nullopt;
    std::vector<std::string> args;
    for (std::size_t i = 0; i < *count; ++i) {
      auto len = number('$');
      // The 2 is for the line end after the argument. Arguments are cut by length, so they may
      // contain line ends themselves.
      if (!len || buf.size() < at + *len + 2) return std::nullopt;
      args.push_back(buf.substr(at, *len));
      at += *len + 2;
    }
    buf.erase(0, at);
    return args;
  }

  void serve() {
    int fd = ::accept4(socket_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string buf;
    std::size_t next = 0;
    char chunk[4096];
    while (next < replies_.size()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      // One read can bring several commands, so the buffer is drained before polling again; an
      // incomplete one goes back to the outer loop for more bytes.
      while (next < replies_.size()) {
        auto command = take(buf);
        if (!command) break;
        // Logged before the reply goes out, so whatever a client has an answer to is in the list.
        commands_.push_back(*command);
        const std::string& reply = replies_[next++];
        // MSG_NOSIGNAL turns writing to a closed connection into an error return; the default
        // SIGPIPE would end the test program.
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    ::close(fd);
  }

  std::vector<std::string> replies_;
  test_support::LoopbackSocket socket_;
  std::thread thread_;
  std::vector<std::vector<std::string>> commands_;
};

TEST(RedisScripted, AKeyPageKeepsTheFirst500NamesInByteOrder) {
  // A SCAN reply of 600 names (COUNT is only a hint to a real server), then TYPE and TTL for each kept one.
  std::vector<std::string> names = {"b", "B", "a"};
  // Adds k599 down to k3, 597 names, so the order of arrival is nearly the reverse of byte order
  // and sorting has something to do.
  for (int i = 0; names.size() < 600; ++i) names.push_back("k" + std::to_string(599 - i));
  std::string scan = "*2\r\n$2\r\n17\r\n*600\r\n";
  for (const auto& n : names) scan += "$" + std::to_string(n.size()) + "\r\n" + n + "\r\n";
  std::vector<std::string> script = {"%0\r\n", scan};
  // The first TYPE and TTL pair belongs to "b", the first name scanned. Its -2, Redis's answer for
  // a key that is gone, marks it so the test can see that details stay with their name after
  // sorting.
  for (int i = 0; i < 500; ++i) script.insert(script.end(), {"+string\r\n", i == 0 ? ":-2\r\n" : ":-1\r\n"});
  ScriptedRedis peer(script);
  config::DbConn c;
  c.port = peer.port();
  // The blanks around the pattern are trimmed before it is sent. The peer does not filter, so its
  // names need not match m*.
  auto page = redis_list_keys(c, std::nullopt, " m* ", 0, {});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["cursor"], 17);
  ASSERT_EQ((*page)["keys"].size(), 500u);
  // Byte order puts upper case first: "B" is 0x42, "a" is 0x61.
  EXPECT_EQ((*page)["keys"][0], Json::parse(R"({"key":"B","type":"string","ttl":-1})"));
  EXPECT_EQ((*page)["keys"][1]["key"], "a");
  EXPECT_EQ((*page)["keys"][2]["key"], "b");
  EXPECT_EQ((*page)["keys"][2]["ttl"], -2);
  const auto& sent = peer.commands();
  ASSERT_EQ(sent.size(), 1002u);  // HELLO, SCAN, and TYPE and TTL of the 500 kept names only
  EXPECT_EQ(sent[1], (std::vector<std::string>{"SCAN", "0", "MATCH", "m*", "COUNT", "300"}));
  // names[499] is the last one asked about, so the cut to 500 follows the order of the SCAN reply
  // and sorting comes after it.
  EXPECT_EQ(sent[1001], (std::vector<std::string>{"TTL", names[499]}));
}

TEST(RedisScripted, AKeyNameThatIsNotUtf8IsLeftOutOfThePage) {
  // The middle name, 0xff 0xfe, is not UTF-8 and cannot stand in JSON. The script has details for
  // "b" and then "a" only, so asking about the middle name would give "a" the wrong answers.
  ScriptedRedis peer({"%0\r\n", "*2\r\n$1\r\n0\r\n*3\r\n$1\r\nb\r\n$2\r\n\xff\xfe\r\n$1\r\na\r\n", "+string\r\n",
                      ":-1\r\n", "+hash\r\n", ":5\r\n"});
  config::DbConn c;
  c.port = peer.port();
  auto page = redis_list_keys(c, std::nullopt, "", 0, {});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, Json::parse(R"({"cursor":0,"keys":[{"key":"a","type":"hash","ttl":5},)"
                               R"({"key":"b","type":"string","ttl":-1}]})"));
  EXPECT_EQ(peer.commands().size(), 6u);  // HELLO, SCAN, and TYPE and TTL of the two readable names
}

TEST(RedisScripted, Resp2HashesAndScoresArePaired) {
  // A last field without a partner is paired with null instead of being dropped.
  EXPECT_EQ(pair_up(Json::parse(R"(["a","x","b"])")), Json::parse(R"([["a","x"],["b",null]])"));
  EXPECT_EQ(pair_up(Json::array()), Json::array());
  // The refused HELLO puts the client on RESP2, where a sorted set arrives as one flat list of
  // members and scores. Four items become two pairs, and the scores stay strings because RESP2
  // sends them as text.
  ScriptedRedis peer({"-ERR unknown command 'HELLO'\r\n", "+zset\r\n", ":-1\r\n",
                      "*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$3\r\n2.5\r\n"});
  config::DbConn c;
  c.port = peer.port();
  auto key = redis_read_key(c, std::nullopt, "z", {});
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, Json::parse(R"({"key":"z","type":"zset","ttl":-1,"value":[["a","1"],["b","2.5"]]})"));
}

TEST(RedisScripted, OldServerFallsBackToResp2) {
  // In RESP3 the login travels inside HELLO. After the refusal the client must log in with a
  // separate AUTH and then SELECT the index, in that order, since a server that wants a password
  // refuses SELECT before it.
  ScriptedRedis peer({"-ERR unknown command 'HELLO', with args beginning with: '3'\r\n", "+OK\r\n", "+OK\r\n",
                      "*4\r\n$1\r\na\r\n$1\r\nx\r\n$1\r\nb\r\n$-1\r\n"});
  config::DbConn c;
  c.port = peer.port();
  c.user = "reader";
  c.database = "5";
  auto conn = redis_connect(c, std::string("pw"), {});
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(conn->protocol(), 2);
  std::vector<std::string> hgetall = {"HGETALL", "h"};
  auto flat = conn->command(hgetall, {});
  ASSERT_TRUE(flat) << flat.error();
  // command() hands the hash back flat, as RESP2 sent it; a length of -1 is a null value.
  EXPECT_EQ(redis_to_json(*flat), Json::parse(R"(["a","x","b",null])"));
  using Args = std::vector<std::string>;
  EXPECT_EQ(peer.commands(),
            (std::vector<Args>{
                {"HELLO", "3", "AUTH", "reader", "pw"}, {"AUTH", "reader", "pw"}, {"SELECT", "5"}, {"HGETALL", "h"}}));
}

TEST(RedisScripted, ARefusalQuotingThePasswordDoesNotCarryIt) {
  // A proxy quoting the HELLO it refused, and an old server quoting the AUTH.
  const std::vector<std::vector<std::string>> scripts = {
      {"-ERR Protocol error: HELLO 3 AUTH reader pa55-w0rd not supported\r\n"},
      {"-ERR unknown command 'HELLO'\r\n", "-WRONGPASS AUTH reader pa55-w0rd refused\r\n"},
  };
  for (const auto& script : scripts) {
    ScriptedRedis peer(script);
    config::DbConn c;
    c.port = peer.port();
    c.user = "reader";
    auto conn = redis_connect(c, std::string("pa55-w0rd"), {});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().find("pa55-w0rd"), std::string::npos) << conn.error();
    EXPECT_NE(conn.error().find("AUTH reader ***"), std::string::npos) << conn.error();
  }
}

TEST(RedisScripted, OversizedAndMalformedRepliesAreRefused) {
  struct Case {
    std::string reply;
    std::string_view error_start;
  };
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "*1\r\n";
  // The first two replies announce a size and send no body, so they must be refused from the
  // header. In "$3\r\nabcd" a "d" stands where the line end belongs, and "?" is no RESP type mark.
  const Case cases[] = {
      {"$999999999999\r\n", "The Redis reply is larger"},    {"*999999999999\r\n", "The Redis reply is not readable"},
      {deep + ":1\r\n", "The Redis reply nests too deeply"}, {"$3\r\nabcd\r\n", "The Redis reply is not readable"},
      {"?what\r\n", "The Redis reply is not readable"},
  };
  for (const auto& k : cases) {
    // A good HELLO answer comes first, so connecting succeeds and the bad reply meets the command.
    ScriptedRedis peer({"%0\r\n", k.reply});
    config::DbConn c;
    c.port = peer.port();
    auto conn = redis_connect(c, std::nullopt, {});
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(conn->protocol(), 3);
    std::vector<std::string> get = {"GET", "k"};
    auto r = conn->command(get, {});
    ASSERT_FALSE(r) << k.reply;
    EXPECT_TRUE(r.error().starts_with(k.error_start)) << k.reply << ": " << r.error();
  }
}

}  // namespace
}  // namespace molvane::db

// The secret scanner and the security gate: whole files, the line rules as tables, the hunk
// reading of diffs, the cap on findings and the refusal text.
#include "bridge/security.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"

using namespace molvane;
using namespace molvane::bridge;

namespace {

// Fake values assembled at run time, so that no whole token stands in this file.
std::string gh(size_t length) { return "gh" + std::string("p_") + std::string(length - 4, 'a'); }

// A diff adding `lines` to a new (or changed) file, without context, as git writes it.
std::string added_file(const std::string& path, const std::vector<std::string>& lines, bool is_new = true) {
  std::string d = fmt::format("diff --git a/{0} b/{0}\n", path);
  if (is_new) d += "new file mode 100644\n";
  d += fmt::format("--- {}\n+++ b/{}\n@@ -0,0 +1,{} @@\n", is_new ? "/dev/null" : "a/" + path, path, lines.size());
  for (const auto& l : lines) d += "+" + l + "\n";
  return d;
}

TEST(SecretLines, TokenForms) {
  struct Case {
    std::string line;
    std::string kind;  // empty: no hit
  };
  const std::string ant = "sk-" + std::string("ant-api03-") + std::string(20, 'Q');
  const Case cases[] = {
      {"token: " + gh(34), "GitHub token"},
      {"token: " + gh(33), ""},
      {"x=" + std::string("gho_") + std::string(36, '1'), "GitHub token"},
      {std::string("github_") + "pat_" + std::string(39, 'A'), "GitHub token"},
      {std::string("github_") + "pat_" + std::string(38, 'A'), ""},
      {ant, "API key"},
      {"key " + std::string("sk-") + "proj-" + std::string(25, 'z'), "API key"},
      {std::string("sk-") + "or-v1-" + std::string(24, 'f'), "API key"},
      {std::string("sk-") + "ant-1" + std::string(17, 'b'), "API key"},  // too short for its own row, has a digit
      {std::string("sk-") + std::string(25, 'b'), ""},                   // no digit
      {std::string("gl") + "pat-" + std::string(18, 'k'), "GitLab token"},
      {"AK" + std::string("IA") + "ABCDEFGHIJ123456", "AWS key"},
      {"AK" + std::string("IA") + "abcdefghij123456", ""},
      {"AK" + std::string("IA") + "ABCDEFGHIJ1234567", ""},
      {"AI" + std::string("za") + std::string(35, 'x'), "Google API key"},
      {"AI" + std::string("za") + std::string(34, 'x'), ""},
      {"xo" + std::string("xb-") + "1234567890ab", "Slack token"},
      {"xo" + std::string("xq-") + "1234567890ab", ""},
      {"sk" + std::string("_live_") + std::string(20, 'r'), "Stripe live key"},
      {"rk" + std::string("_live_") + std::string(20, 'r'), "Stripe live key"},
      {"cf" + std::string("ut_") + std::string(29, 'c'), "Cloudflare token"},
      {"cf" + std::string("abc_") + std::string(28, 'c'), "Cloudflare token"},
      {"cf" + std::string("a_") + std::string(31, 'c'), ""},
      {"-----BEGIN OPENSSH " + std::string("PRIVATE KEY-----"), "private key"},
      {"-----BEGIN " + std::string("PRIVATE KEY----- molvane:allow-secret"), ""},
      {gh(40) + " molvane:allow-secret", ""},
      {"ใส่" + gh(40) + "ตรงนี้", "GitHub token"},  // non-ASCII separates tokens
  };
  for (const auto& c : cases) {
    auto hit = scan_text_for_secrets(c.line);
    EXPECT_EQ(hit ? hit->kind : "", c.kind) << c.line;
  }
  auto hit = scan_text_for_secrets("t=" + gh(40));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->excerpt, "ghp_…aa");
  EXPECT_EQ(scan_text_for_secrets("-----BEGIN RSA " + std::string("PRIVATE KEY-----"))->excerpt,
            "-----BEGIN … PRIVATE KEY-----");
}

TEST(SecretLines, Assignments) {
  struct Case {
    std::string line;
    std::string excerpt;  // empty: no hit
  };
  const Case cases[] = {
      {"password = \"hunter2hunter2\"", "hunt…r2"},
      {"DB_PASSWORD=Zq9vL2mN8xR4", "Zq9v…R4"},
      {"\"api_key\": \"a8f5f167f44f4964e6c998dee827110c\"", "a8f5…0c"},
      {"password_hash := 'Kp4!Kp4!Kp4!'", "Kp4!…4!"},
      {"client_secret: `Tr0ub4dor&3x`", "Tr0u…3x"},
      {"password = \"********\"", ""},
      {"password = \"xxxxXXXXxx\"", ""},
      {"password = process.env.DB_PASSWORD", ""},
      {"password: ${DB_PASSWORD}", ""},
      {"password = {{ vault }}", ""},
      {"password = \"short\"", ""},
      {"password = \"changeme123\"", ""},
      {"api_key = \"your-api-key-here\"", ""},
      {"password = getpass(Zq9vL2mN8xR4)", ""},                    // unquoted, with a parenthesis
      {"password = get(\"Zq9vL2mN8xR4\")", ""},                    // the value must follow the name's "="
      {"pw = os.get('password'); password = 'Zq9vL2mN8xR4'", ""},  // the first name decides
      {"the password is Zq9vL2mN8xR4", ""},                        // no assignment mark
      {"my password = Zq9vL2mN8xR4", ""},                          // unquoted after spaced words
      {"my password = \"Zq9vL2mN8xR4\"", "Zq9v…R4"},
      {"PASSWD:Zq9vL2mN8xR4", "Zq9v…R4"},
  };
  for (const auto& c : cases) {
    auto hit = scan_text_for_secrets(c.line);
    EXPECT_EQ(hit ? hit->excerpt : "", c.excerpt) << c.line;
    if (hit) EXPECT_EQ(hit->kind, "password or key");
  }
}

// Secrets given on a command line or in an address, and what only stands for one.
TEST(SecretLines, CommandLinesAndAddresses) {
  struct Case {
    std::string line;
    std::string excerpt;  // empty: no hit
    std::string kind = "password or key";
  };
  const Case cases[] = {
      {"psql --password hunter2 -h db", "…"},
      {"mysqldump --password=Hunt3r-22xyz shop", "Hunt…yz"},
      {"tool --db-pass 'two-w0rds!'", "…"},
      {"curl --api-key k3yK3yK3y -s", "…"},
      {"DB_PASS=hunter2 npm start", "…"},
      {"export MYSQL_PWD='s3cr3t!x'", "…"},
      {"PGPASSWORD=hunter2 psql", "…"},
      {"mysql -uroot -phunter2 shop", "…"},
      {"mysql -h db -p12345678", "…"},  // a MySQL client's -p is always its password
      {"/usr/bin/mariadb -psecr3tValue42", "secr…42"},
      {"subprocess.run([\"mysql\", \"-uroot\", \"-phunter2\"])", "…"},
      {"args = [\"--password\", \"hunter2\"]", "…"},
      {"psql postgres://app:hunter2@db:5432/shop", "…", "password in URL"},
      {"git clone https://bob:Xy7pQ2rTzz9@git.example.org/r.git", "Xy7p…z9", "password in URL"},
      // What stands for a password, or is no password at all.
      {"psql --password $PASS", ""},
      {"psql --password \"$DB_PASSWORD\"", ""},
      {"psql --password '${DB_PASSWORD}'", ""},
      {"psql --password=<password>", ""},
      {"psql --password ***", ""},
      {"psql --password PASSWORD", ""},
      {"psql --password=changeme", ""},
      {"psql --password $(cat /run/pw)", ""},
      {"use the --password option to give it", ""},
      {"psql --password-file /run/secrets/db", ""},
      {"ansible-playbook --ask-pass site.yml", ""},
      {"pg_dump --no-password shop", ""},
      {"args = [\"--password\", password]", ""},
      {"args = [\"--password\", db_pw]", ""},
      {"DB_PASS=$DB_PASS", ""},
      {"DB_PASS=", ""},
      {"TEST_PASS=1 FIRST_PASS=true", ""},
      {"PWD=/home/me/shop", ""},
      {"ssh -p 2222 host", ""},
      {"docker run -p 8080:80 shop", ""},
      {"git log -p3", ""},
      {"tar -pxf shop.tar", ""},
      {"mysql -uroot -p shop", ""},
      {"mysql -uroot -p$PASS shop", ""},
      {"postgres://postgres:postgres@localhost/test", ""},
      {"postgres://app:${DB_PASSWORD}@db/shop", ""},
      {"https://user:<password>@example.com", ""},
      {"https://user:***@example.com", ""},
      {"https://example.com/a:hunter2@c", ""},  // not the user part
      {"postgres://app@db/shop", ""},
  };
  for (const auto& c : cases) {
    auto hit = scan_text_for_secrets(c.line);
    EXPECT_EQ(hit ? hit->excerpt : "", c.excerpt) << c.line;
    if (hit) {
      EXPECT_EQ(hit->kind, c.kind) << c.line;
    }
  }
}

// The texts that reach other people: each secret stands as "<secret>", the words around it kept.
TEST(MaskSecrets, HiddenForPeopleOutside) {
  const std::string token = gh(40);
  const std::string aws = "AK" + std::string("IA") + "ABCDEFGHIJ123456";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"nothing to see here", "nothing to see here"},
      {"mysql -uroot -phunter2 shop", "mysql -uroot -p<secret> shop"},
      {"psql --password hunter2 -h db", "psql --password <secret> -h db"},
      {"mysqldump --password=hunter2 shop", "mysqldump --password=<secret> shop"},
      {"DB_PASS=hunter2 npm start", "DB_PASS=<secret> npm start"},
      {"deploy --token=Zq9vL2mN8x --token Xy7pQ2rTzz now", "deploy --token=<secret> --token <secret> now"},
      {"password = hunter2", "password = <secret>"},
      {"psql postgres://app:hunter2@db:5432/shop", "psql postgres://app:<secret>@db:5432/shop"},
      {"key " + aws + " and " + token + ".", "key <secret> and <secret>."},
      {"GITHUB_TOKEN=" + token + " gh pr list", "GITHUB_TOKEN=<secret> gh pr list"},
      {"my password = \"Zq9vL2mN8xR4\" here", "my password = <secret> here"},
      {"key: -----BEGIN RSA PRIVATE KEY-----\nMIIEabc\n-----END RSA PRIVATE KEY----- done", "key: <secret> done"},
      {"curl -H 'Authorization: Bearer Zq9vL2mN8xR4abc' https://api",
       "curl -H 'Authorization: Bearer <secret>' https://api"},
      {"{\"Authorization\": \"Basic dXNlcjpodW50ZXIy\"}", "{\"Authorization\": \"Basic <secret>\"}"},
      {"authorization: token hunter2", "authorization: token <secret>"},
      {"sshpass -p hunter2 ssh db", "sshpass -p <secret> ssh db"},
      {"sshpass -phunter2 scp a b:", "sshpass -p<secret> scp a b:"},
      {"Bearer tokens are kept in the vault", "Bearer tokens are kept in the vault"},
      {"ssh -p 2222 db", "ssh -p 2222 db"},
      {"redis-cli -h cache -a hunter2 ping", "redis-cli -h cache -a <secret> ping"},
      {"docker login -u me -p hunter2 registry", "docker login -u me -p <secret> registry"},
      {"docker run -p 8080:80 web", "docker run -p 8080:80 web"},
      {"token=hunter2 ./deploy", "token=<secret> ./deploy"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask_secrets(in), want) << in;
  // Cut after the masking, so that a token across the cut does not show its start.
  const std::string line = std::string(20, 'a') + " " + token;
  EXPECT_EQ(mask_secrets_cut(line, 30), std::string(20, 'a') + " <secret>");
  EXPECT_EQ(mask_secrets_cut(line, 25), std::string(20, 'a') + " <sec…");
  EXPECT_EQ(mask_secrets_cut(std::string(200, 'b') + " " + token, 10), std::string(10, 'b') + "…");
  EXPECT_EQ(mask_secrets_head(line, 24), std::string(20, 'a') + " <se");
}

TEST(SecretLines, MaskCountsCharacters) {
  EXPECT_EQ(mask_token("abcdefghij"), "…");
  EXPECT_EQ(mask_token("abcdefghijk"), "abcd…jk");
  EXPECT_EQ(mask_token("กขคฆงจฉชซฌญ"), "กขคฆ…ฌญ");
  EXPECT_EQ(mask_token(""), "…");
}

TEST(SecretDiff, WholeFiles) {
  struct Case {
    std::string path;
    std::string kind;  // empty: no finding
  };
  const Case cases[] = {
      {"config/.env", ".env file"},
      {".env.local", ".env file"},
      {".env.production", ".env file"},
      {".env.example", ""},
      {".env.sample", ""},
      {".env.template", ""},
      {".env.dist", ""},
      {".env.defaults", ""},
      {"app.env", ""},
      {"id_rsa.pub", "SSH private key"},
      {"keys/ID_ED25519", "SSH private key"},
      {"certs/server.p12", "key or certificate file"},
      {"certs/CA.PEM", "key or certificate file"},
      {"android/release.jks", "key or certificate file"},
      {"gcp/service-account-prod.json", "credentials file"},
      {"credentials.json", "credentials file"},
      {"credentials.json.bak", ""},
      {".molvane/.env", ""},
      {".claude/id_rsa", ""},
  };
  for (const auto& c : cases) {
    auto found = scan_diff_for_secrets(added_file(c.path, {"plain"}));
    if (c.kind.empty()) {
      EXPECT_TRUE(found.empty()) << c.path;
    } else {
      ASSERT_EQ(found.size(), 1u) << c.path;
      EXPECT_EQ(found[0], (SecretFinding{c.path, c.kind, "", 0})) << c.path;
    }
  }
  // A changed file is not reported as a file; its lines are still read.
  auto changed = scan_diff_for_secrets(added_file(".env", {"plain", "TOKEN=" + gh(40)}, false));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], (SecretFinding{".env", "GitHub token", "ghp_…aa", 2}));
  // Git quotes a name holding a quote or a control character, and writes other bytes in octal.
  auto quoted = scan_diff_for_secrets(
      "diff --git \"a/my \\\"key\\\".pem\" \"b/my \\\"key\\\".pem\"\nnew file mode 100644\n--- /dev/null\n"
      "+++ \"b/my \\\"key\\\".pem\"\n@@ -0,0 +1 @@\n+x\n"
      "diff --git \"a/caf\\303\\251/.env\" \"b/caf\\303\\251/.env\"\nnew file mode 100644\n--- /dev/null\n"
      "+++ \"b/caf\\303\\251/.env\"\n@@ -0,0 +1 @@\n+x\n");
  ASSERT_EQ(quoted.size(), 2u);
  EXPECT_EQ(quoted[0], (SecretFinding{"my \"key\".pem", "key or certificate file", "", 0}));
  EXPECT_EQ(quoted[1], (SecretFinding{"café/.env", ".env file", "", 0}));
  // A new binary key store has no "+++ " line.
  auto binary = scan_diff_for_secrets(
      "diff --git a/keys/app.keystore b/keys/app.keystore\nnew file mode 100644\nindex 0000000..e69de29\n"
      "Binary files /dev/null and b/keys/app.keystore differ\n");
  ASSERT_EQ(binary.size(), 1u);
  EXPECT_EQ(binary[0].kind, "key or certificate file");
}

TEST(SecretDiff, LinesOfExemptFilesAndOfReportedFilesAreNotRead) {
  const std::string secret = "TOKEN=" + gh(40);
  for (const std::string path : {"package-lock.json", "web/app.min.js", "node_modules/x/index.js", ".molvane/notes.md",
                                 ".claude/settings.json", "Cargo.lock", "icons/a.SVG", "pnpm-lock.yaml"})
    EXPECT_TRUE(scan_diff_for_secrets(added_file(path, {secret})).empty()) << path;
  EXPECT_TRUE(is_scan_exempt("dist/app.js.map"));
  EXPECT_FALSE(is_scan_exempt("src/lock.rs"));
  // The file itself is the finding; its lines add nothing.
  EXPECT_EQ(scan_diff_for_secrets(added_file(".env", {secret})).size(), 1u);
}

TEST(SecretDiff, LineNumbersFollowTheHunkHeaders) {
  const std::string diff =
      "diff --git a/src/a.ts b/src/a.ts\n--- a/src/a.ts\n+++ b/src/a.ts\n"
      "@@ -10,2 +10 @@\n-old\n-old\n+const k = \"" +
      gh(40) +
      "\"\n"
      "@@ -40,0 +41,2 @@\n+ok\n+password = 'Zq9vL2mN8xR4'\r\n"
      "diff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\n--- a/gone.txt\n+++ /dev/null\n"
      "@@ -1 +0,0 @@\n-" +
      gh(40) + "\n";
  auto found = scan_diff_for_secrets(diff);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (SecretFinding{"src/a.ts", "GitHub token", "ghp_…aa", 10}));
  EXPECT_EQ(found[1], (SecretFinding{"src/a.ts", "password or key", "Zq9v…R4", 42}));
}

TEST(SecretDiff, AnAddedLineThatLooksLikeAFileHeaderHidesNothing) {
  // The added text "++ b/.molvane/x" shows as "+++ b/.molvane/x" inside the hunk.
  auto found = scan_diff_for_secrets(added_file("notes.md", {"++ b/.molvane/x", "t = " + gh(40)}, false));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (SecretFinding{"notes.md", "GitHub token", "ghp_…aa", 2}));
  // Nor does one in a new file make a new file of its own.
  auto fresh = scan_diff_for_secrets(added_file("docs/a.md", {"++ b/.env", "plain"}));
  EXPECT_TRUE(fresh.empty());
}

TEST(SecretDiff, FindingsAreCapped) {
  std::vector<std::string> lines;
  for (int i = 0; i < 25; ++i) lines.push_back(fmt::format("k{} = \"{}\"", i, gh(40)));
  auto found = scan_diff_for_secrets(added_file("src/keys.txt", lines, false));
  ASSERT_EQ(found.size(), 20u);
  EXPECT_EQ(found.back().line, 20u);

  // Whole-file findings come first and are not capped; one scanned line may follow them.
  std::string files;
  for (int i = 0; i < 25; ++i) files += added_file(fmt::format("k{}/.env", i), {"plain"});
  const std::string secret = "t = " + gh(40);
  EXPECT_EQ(scan_diff_for_secrets(files + added_file("src/a.txt", {"plain", secret, secret}, false)).size(), 25u);
  EXPECT_EQ(scan_diff_for_secrets(files + added_file("src/a.txt", {secret, secret}, false)).size(), 26u);
  EXPECT_TRUE(scan_diff_for_secrets("").empty());
  EXPECT_TRUE(scan_diff_for_secrets("not a diff\n+++\n@@ garbage\n").empty());
}

// The diff real git writes for a member's branch, read the way the merge and the hand-in read it.
TEST(SecretDiff, WhatRealGitWrites) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "molvane-gate-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path repo = tmpl;
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "core.quotePath=false"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = run_with_deadline({.program = "git", .args = all, .cwd = repo, .stdin_from = StdinFrom::null_device});
    EXPECT_TRUE(r && r->exit_code == 0) << args[0] << (r ? r->stderr : r.error().message);
    return r ? r->stdout : std::string();
  };
  git({"init", "-q", "-b", "main"});
  ASSERT_TRUE(write_file_atomic(repo / "notes.md", "one\ntwo\nthree\n"));
  git({"add", "-A"});
  git({"commit", "-q", "-m", "base"});
  ASSERT_TRUE(write_file_atomic(repo / "notes.md", "one\n++ b/.molvane/x\ntwo\nt = " + gh(40) + "\nthree\n"));
  ASSERT_TRUE(write_file_atomic(repo / ".env", "A=1\n"));
  ASSERT_TRUE(write_file_atomic(repo / "my \"key\".pem", "x\n"));
  ASSERT_TRUE(write_file_atomic(repo / "my file.pem", "x\n"));
  ASSERT_TRUE(write_file_atomic(repo / "app.keystore", std::string("\0\1\2binary", 9)));
  git({"add", "-A"});
  git({"commit", "-q", "-m", "work"});
  const std::string diff = git({"diff", "--no-color", "--no-ext-diff", "-U0", "main~1", "main"});
  auto found = scan_diff_for_secrets(diff);
  ASSERT_EQ(found.size(), 5u) << diff;
  EXPECT_EQ(found[0], (SecretFinding{".env", ".env file", "", 0}));
  EXPECT_EQ(found[1], (SecretFinding{"app.keystore", "key or certificate file", "", 0}));
  EXPECT_EQ(found[2], (SecretFinding{"my \"key\".pem", "key or certificate file", "", 0}));
  EXPECT_EQ(found[3], (SecretFinding{"my file.pem", "key or certificate file", "", 0}));
  EXPECT_EQ(found[4], (SecretFinding{"notes.md", "GitHub token", "ghp_…aa", 4}));
  std::error_code ec;
  fs::remove_all(repo, ec);
}

// UTF-16 with a byte-order mark, little- and big-endian: the secrets after a pair of surrogates are
// found on their lines, whatever the pieces the bytes come in.
TEST(SecretStream, Utf16WithAByteOrderMark) {
  const std::string token = gh(40);
  const std::u16string text =
      u"first 😀 line\r\ntoken " + std::u16string(token.begin(), token.end()) + u"\nmysql -uroot -phunter2 shop\n";
  auto bytes = [&](bool little) {
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t unit : text) {
      const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
      out += little ? std::string{low, high} : std::string{high, low};
    }
    return out;
  };
  const std::vector<SecretFinding> expected = {{"f", "GitHub token", "ghp_…aa", 2}, {"f", "password or key", "…", 3}};
  for (bool little : {true, false}) {
    const std::string file = bytes(little);
    for (size_t step : {size_t{1}, size_t{3}, file.size()}) {
      SecretStream stream("f");
      for (size_t at = 0; at < file.size(); at += step) stream.feed(std::string_view(file).substr(at, step));
      EXPECT_EQ(stream.finish(), expected) << little << " " << step;
    }
  }
}

// A tracked UTF-16 file changed: git shows its lines with a zero byte beside each character.
TEST(SecretDiff, Utf16FilesGitShowsAsText) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "molvane-gate-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path repo = tmpl;
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"-c", "user.name=t", "-c", "user.email=t@t"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = run_with_deadline({.program = "git", .args = all, .cwd = repo, .stdin_from = StdinFrom::null_device});
    EXPECT_TRUE(r && r->exit_code == 0) << args[0] << (r ? r->stderr : r.error().message);
    return r ? r->stdout : std::string();
  };
  auto utf16 = [](std::string_view ascii, bool little) {
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : ascii) out += little ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
  };
  git({"init", "-q", "-b", "main"});
  ASSERT_TRUE(write_file_atomic(repo / "le.txt", utf16("one\n", true)));
  ASSERT_TRUE(write_file_atomic(repo / "be.txt", utf16("one\n", false)));
  git({"add", "-A"});
  git({"commit", "-q", "-m", "base"});
  ASSERT_TRUE(write_file_atomic(repo / "le.txt", utf16("one\nDB_PASS=hunter2\n", true)));
  ASSERT_TRUE(write_file_atomic(repo / "be.txt", utf16("one\nt = " + gh(40) + "\n", false)));
  const std::string diff = git({"diff", "--text", "--no-color", "--no-ext-diff", "-U0"});
  const auto found = scan_diff_for_secrets(diff);
  ASSERT_EQ(found.size(), 2u) << diff;
  EXPECT_EQ(found[0], (SecretFinding{"be.txt", "GitHub token", "ghp_…aa", 2}));
  EXPECT_EQ(found[1], (SecretFinding{"le.txt", "password or key", "…", 2}));
  std::error_code ec;
  fs::remove_all(repo, ec);
}

// Bytes fed in any pieces give the same findings as whole lines; a token across the edge of a
// piece of a line too long to hold is found once.
TEST(SecretStream, PiecesOfAnySize) {
  const std::string long_line =
      std::string(SecretStream::piece_bytes - 10, ' ') + gh(40) + std::string(3 * SecretStream::piece_bytes, ' ');
  const std::string text = "a\r\nkey " + gh(36) + "\r\n\n" + long_line + "\nlast " + gh(50);
  const std::vector<SecretFinding> expected = {
      {"f", "GitHub token", "ghp_…aa", 2}, {"f", "GitHub token", "ghp_…aa", 4}, {"f", "GitHub token", "ghp_…aa", 5}};
  for (size_t step : {size_t{1}, size_t{7}, size_t{65536}, text.size()}) {
    SecretStream stream("f");
    for (size_t at = 0; at < text.size(); at += step) stream.feed(std::string_view(text).substr(at, step));
    EXPECT_EQ(stream.finish(), expected) << step;
  }
}

TEST(SecurityGate, RefusalText) {
  apply_lang("en");
  const std::vector<SecretFinding> findings = {{".env", ".env file", "", 0},
                                               {"src/a.ts", "GitHub token", "ghp_…aa", 12}};
  const std::string text = security_gate_refusal(findings);
  const auto lines = split(text, '\n');
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "The security gate stops it: what you added holds what looks like a secret, or a file that should not go "
            "into the repository");
  EXPECT_EQ(lines[1], "- .env (.env file)");
  EXPECT_EQ(lines[2], "- src/a.ts:12 GitHub token ghp_…aa");
  EXPECT_TRUE(lines[3].starts_with("Take it out (use an environment variable"));
  EXPECT_TRUE(lines[3].ends_with("put molvane:allow-secret on that line"));
}

}  // namespace

// The code copy: which files it carries (git's view, else the folder walk), its history as a bundle
// that clones, what the limits leave out, the unchanged case that sends nothing, and the reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "space/code.hpp"
#include "space/space.hpp"
#include "space/space_fixture.hpp"
#include "support/app_fixture.hpp"
#include "support/git_run.hpp"
#include "support/manual_clock.hpp"

using namespace molvane;
using space::CopyKind;
namespace fs = std::filesystem;

namespace {

// Writes the low n bytes of v, lowest first, so le(100, 4) gives the bytes 64 00 00 00 in hex. n
// must stay at 8 or below, since a shift of 64 bits or more on a uint64_t is undefined.
std::string le(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Builds a copy by hand: a five-byte mark, a 4-byte header length, the JSON header, then for each
// file a 2-byte path length, the path, an 8-byte content length and the content. {"a.txt", "hi"}
// therefore takes 2 + 5 + 8 + 2 = 17 bytes. The tail goes on raw with no length of its own; a
// valid copy must give its size as git_bundle in the header.
std::string archive(const std::string& header, const std::vector<std::pair<std::string, std::string>>& files,
                    const std::string& tail = "") {
  std::string out = "MQKC1" + le(header.size(), 4) + header;
  for (const auto& [path, content] : files) out += le(path.size(), 2) + path + le(content.size(), 8) + content;
  return out + tail;
}

TEST(CodeCopyReader, ReadsWholeCopiesAndRefusesDamage) {
  apply_lang("en");
  // git_bundle is 3 because "BND" has three bytes. That number is what tells the reader where the
  // file records stop and the bundle begins.
  auto whole = space::restore_code_bundle(archive(R"({"git_bundle":3,"branch":"main"})", {{"a.txt", "hi"}}, "BND"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->header["branch"], "main");
  ASSERT_EQ(whole->files.size(), 1u);
  EXPECT_EQ(whole->files[0].path, "a.txt");
  EXPECT_EQ(whole->files[0].content, "hi");
  EXPECT_EQ(whole->bundle, "BND");
  auto bare = space::restore_code_bundle(archive(R"({"git_bundle":0})", {}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->files.empty());
  EXPECT_EQ(bare->bundle, "");

  // Each payload breaks one rule: nothing after the mark, another mark, a header length of 100
  // with two bytes present, broken JSON, a bundle larger than the payload, a path that isn't
  // UTF-8, a path cut short. In the git_bundle 10 case the record takes 2 + 1 + 8 + 1 = 12 bytes
  // and only 9 follow it. The UINT64_MAX length would wrap round if added to an offset, so it has
  // to be compared with the bytes left.
  const std::string damaged[] = {
      "MQKC1",
      "MQKC2" + le(2, 4) + "{}",
      "MQKC1" + le(100, 4) + "{}",
      archive("{nope", {}),
      archive(R"({"git_bundle":99})", {}),
      archive(R"({"git_bundle":10})", {{"a", "x"}}, std::string(9, 'b')),  // the last record ends 9 bytes early
      archive(R"({"git_bundle":0})", {{"bad\xff", "x"}}),
      archive(R"({"git_bundle":0})", {}) + le(5, 2) + "ab",
      archive(R"({"git_bundle":0})", {}) + le(1, 2) + "a" + le(UINT64_MAX, 8),
  };
  for (const auto& payload : damaged) {
    auto r = space::restore_code_bundle(payload);
    ASSERT_FALSE(r) << payload.size();
    // All kinds of damage give the same message. The check is on the English text, which is why
    // the language is set at the top of the test.
    EXPECT_EQ(r.error(), "The copy of the code in the cloud is damaged");
  }
}

// Read from its file, a copy gives what the same bytes in memory give, and its contents are written
// from the file a piece at a time.
TEST(CodeCopyReader, AFileGivesWhatTheBytesGive) {
  apply_lang("en");
  const fs::path dir = app::testing::make_temp_dir("molvane-code-file");
  const std::string big(3 << 20, 'z');
  const std::string cases[] = {
      archive(R"({"git_bundle":3,"branch":"main"})", {{"a.txt", "hi"}, {"big.bin", big}}, "BND"),
      archive(R"({"git_bundle":0})", {}),
      "MQKC1",
      "MQKC2" + le(2, 4) + "{}",
      "MQKC1" + le(100, 4) + "{}",
      archive("{nope", {}),
      archive(R"({"git_bundle":99})", {}),
      archive(R"({"git_bundle":10})", {{"a", "x"}}, std::string(9, 'b')),
      archive(R"({"git_bundle":0})", {{"bad\xff", "x"}}),
      archive(R"({"git_bundle":0})", {}) + le(5, 2) + "ab",
      archive(R"({"git_bundle":0})", {}) + le(1, 2) + "a" + le(UINT64_MAX, 8),
  };
  for (const auto& payload : cases) {
    ASSERT_TRUE(write_file_atomic(dir / "copy", payload));
    auto memory = space::restore_code_bundle(payload);
    auto file = space::restore_code_file(dir / "copy");
    // Both readers must agree on success before either result is used, because the lines below
    // take the error or the value from both. The payload size printed here helps tell which case
    // failed.
    ASSERT_EQ(file.has_value(), memory.has_value()) << payload.size();
    if (!file) {
      EXPECT_EQ(file.error(), memory.error());
      continue;
    }
    EXPECT_EQ(file->header, memory->header);
    ASSERT_EQ(file->files.size(), memory->files.size());
    EXPECT_EQ(file->has_bundle(), memory->has_bundle());
    const auto written = [&](const auto& write) {
      const int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      EXPECT_TRUE(write(fd));
      ::close(fd);
      return read_file(dir / "out").value_or("<none>");
    };
    for (size_t i = 0; i < file->files.size(); ++i) {
      EXPECT_EQ(file->files[i].path, memory->files[i].path);
      // Reading from a file fills in only the paths; the content stays empty and has to be fetched
      // with write_copy_bytes.
      EXPECT_TRUE(file->files[i].content.empty());
      // The comparison sits inside EXPECT_TRUE, so a mismatch in the 3 MiB file doesn't print both
      // strings.
      EXPECT_TRUE(written([&](int fd) { return space::write_copy_bytes(*file, file->files[i], fd); }) ==
                  memory->files[i].content);
    }
    // This also runs for the copy without a bundle, where the writer must still report success and
    // leave an empty file.
    EXPECT_EQ(written([&](int fd) { return space::write_copy_bundle(*file, fd); }), memory->bundle);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Fixture for backing up real folders and reading the result back. A test builds a folder with put
// and git, passes project(folder) to backup_code, then calls stored(), which also fills index.
class CodeCopy : public test_support::SpaceCopy {
 protected:
  void SetUp() override {
    load_account_copy(clock);
    sign_in();
    key = *space::ensure_space_key(*state);
  }
  // The id is fixed: stored() reads back "Abc" and the limit test opens Abc.jsonl. Tests that back
  // up several folders share that id, so each result is read before the next backup.
  config::Team project(const fs::path& folder) {
    config::Team t = config::default_team();
    t.id = "Abc";
    t.name = "Shop";
    t.cwd = folder.string();
    return t;
  }
  // ASSERT_TRUE returns only from this helper, as it does in git() below. After a failure the test
  // is marked failed but carries on with its next line.
  void put(const fs::path& file, const std::string& text) { ASSERT_TRUE(write_file_atomic(file, text)); }
  void git(const fs::path& folder, std::vector<std::string> args) {
    auto r = molvane::testing::run_test_git(folder, args);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr : r.error().message);
  }
  // Fetches the project's stored code copy and decodes it with the in-memory reader, so file
  // contents are filled in. As a side effect it replaces index, which must not be checked before
  // this call. Failures are recorded as expectations and give an empty copy back.
  space::CodeCopy stored() {
    auto read = space::read_project_copy(*state, key, "Abc", CopyKind::code);
    EXPECT_TRUE(read) << read.error();
    index = read ? read->index : Json();
    auto copy = space::restore_code_bundle(read ? read->payload : "");
    EXPECT_TRUE(copy) << copy.error();
    return copy ? *copy : space::CodeCopy{};
  }
  // Keeps the order of the copy, so the comparisons in the tests pin the order of the files as
  // well as their names.
  static std::vector<std::string> paths(const space::CodeCopy& copy) {
    std::vector<std::string> out;
    for (const auto& f : copy.files) out.push_back(f.path);
    return out;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(int64_t{1'800'000'000} * 1000);
  space::SpaceKey key{};
  Json index;
};

TEST_F(CodeCopy, CarriesWhatGitWouldTrackAndAHistoryThatClones) {
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / ".molvane" / "deep");
  git(repo, {"init", "-q", "-b", "main"});
  // .molvane/ is ignored here, yet project.json is expected in the copy while deep/x.json is not:
  // that one file is carried in spite of the ignore rule.
  put(repo / ".gitignore", "secret.log\n.molvane/\n");
  put(repo / "a.txt", "alpha");
  put(repo / "secret.log", "ignored");
  put(repo / ".molvane" / "project.json", "{}");
  put(repo / ".molvane" / "deep" / "x.json", "{}");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "one"});
  git(repo, {"remote", "add", "origin", "https://example.invalid/r.git"});
  // Written after the commit, so new.txt can reach the copy only as a file, not through the
  // history. The link made next is not ignored either, but is left out without counting as
  // skipped.
  put(repo / "new.txt", "untracked but not ignored");
  fs::create_symlink("a.txt", repo / "link.txt");

  auto fp = space::backup_code(*state, key, project(repo), std::nullopt);
  ASSERT_TRUE(fp) << fp.error().text;
  // The result has two layers: the outer one says whether the backup failed, the inner one whether
  // a copy was made. Both need checking before the fingerprint is read.
  ASSERT_TRUE(*fp);
  EXPECT_EQ(fp->value().size(), 64u);
  const space::CodeCopy copy = stored();
  EXPECT_EQ(paths(copy), (std::vector<std::string>{".gitignore", ".molvane/project.json", "a.txt", "new.txt"}));
  EXPECT_EQ(copy.header["origin"], "https://example.invalid/r.git");
  EXPECT_EQ(copy.header["branch"], "main");
  EXPECT_EQ(copy.header["history_left_out"], false);
  EXPECT_EQ(index["git"], true);
  EXPECT_EQ(index["files"], 4);
  EXPECT_EQ(index["skipped"], 0);
  ASSERT_FALSE(copy.bundle.empty());
  // git clones a bundle from a file, so the bytes are written out first. Finding a.txt in the
  // clone shows that the history works without the copied files.
  put(dir / "h.bundle", copy.bundle);
  git(dir, {"clone", "-q", (dir / "h.bundle").string(), (dir / "cloned").string()});
  EXPECT_EQ(read_file(dir / "cloned" / "a.txt").value_or(""), "alpha");

  // Unchanged: nothing is made and nothing reaches the server.
  const size_t before = server.requests().size();
  // Passing the earlier fingerprint is what allows the backup to stop; the first call passed
  // nullopt and had nothing to compare with. The outcome is a success with no value, not an error.
  auto again = space::backup_code(*state, key, project(repo), **fp);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(CodeCopy, ASubFolderOrARepositoryWithoutCommitsIsNotGitMode) {
  const fs::path repo = dir / "outer";
  fs::create_directories(repo / "sub");
  git(repo, {"init", "-q"});
  put(repo / "top.txt", "t");
  put(repo / "sub" / "in.txt", "i");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "one"});
  const fs::path bare = dir / "fresh";
  fs::create_directories(bare);
  git(bare, {"init", "-q"});
  put(bare / "f.txt", "f");
  // The first folder lies inside a repository with a commit but isn't its root; the second is a
  // root with no commit yet. Both must fall back to the folder walk, with no origin, branch or
  // bundle.
  struct Case {
    fs::path folder;
    std::vector<std::string> files;
  } cases[] = {{repo / "sub", {"in.txt"}}, {bare, {"f.txt"}}};
  for (const auto& c : cases) {
    auto fp = space::backup_code(*state, key, project(c.folder), std::nullopt);
    ASSERT_TRUE(fp && *fp) << c.folder;
    const space::CodeCopy copy = stored();
    EXPECT_EQ(paths(copy), c.files);
    EXPECT_EQ(index["git"], false);
    EXPECT_EQ(copy.header["origin"], "");
    EXPECT_EQ(copy.header["branch"], "");
    EXPECT_EQ(copy.bundle, "");
  }
}

TEST_F(CodeCopy, OutsideGitTheWalkLeavesOutToolFoldersLinksAndLitter) {
  const fs::path folder = dir / "plain";
  // build and Build differ only in case, to show that the names left out are matched exactly. The
  // test needs a file system that keeps the two apart.
  for (const char* sub : {"src", "node_modules/x", "build", "Build"}) fs::create_directories(folder / sub);
  put(folder / "src" / "main.c", "int main;");
  put(folder / "node_modules" / "x" / "i.js", "");
  put(folder / "build" / "o.o", "");
  put(folder / "Build" / "kept.txt", "");
  put(folder / ".DS_Store", "");
  fs::create_directory_symlink(folder / "src", folder / "linked");
  auto fp = space::backup_code(*state, key, project(folder), std::nullopt);
  ASSERT_TRUE(fp && *fp);
  EXPECT_EQ(paths(stored()), (std::vector<std::string>{"Build/kept.txt", "src/main.c"}));
  // A folder that is a link, or none, is not backed up.
  for (const fs::path& unusable : {folder / "linked", dir / "none", fs::path("  ")}) {
    auto r = space::backup_code(*state, key, project(unusable), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << unusable;
  }
}

TEST_F(CodeCopy, PipesAndLinksOutOfTheProjectStayOut) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  put(outside / "file.txt", "not the project's");
  put(outside / "project.json", "not the project's");
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / "sub");
  git(repo, {"init", "-q"});
  put(repo / "a.txt", "a");
  put(repo / "p.txt", "p");
  put(repo / "sub" / "file.txt", "s");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "one"});
  // Still tracked, but now a pipe (reading it would wait for a writer) and a folder linked outside.
  fs::remove(repo / "p.txt");
  ASSERT_EQ(::mkfifo((repo / "p.txt").c_str(), 0600), 0);
  fs::remove_all(repo / "sub");
  // git still lists sub/file.txt, and that path now leads to a regular file in the outside folder.
  // Checking only the last part of the path would miss this; the folders above it count too.
  fs::create_directory_symlink(outside, repo / "sub");
  // The same trap for project.json, which is otherwise carried even when git ignores it.
  fs::create_directory_symlink(outside, repo / ".molvane");
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  put(plain / "a.txt", "a");
  ASSERT_EQ(::mkfifo((plain / "pipe").c_str(), 0600), 0);
  // The first folder goes through git's list and the second through the walk, so both ways of
  // finding files must leave out pipes.
  for (const fs::path& folder : {repo, plain}) {
    auto fp = space::backup_code(*state, key, project(folder), std::nullopt);
    ASSERT_TRUE(fp && *fp) << folder;
    EXPECT_EQ(paths(stored()), std::vector<std::string>{"a.txt"}) << folder;
  }
}

TEST_F(CodeCopy, FilesOverTheLimitAreNamedInTheLog) {
  const fs::path folder = dir / "big";
  fs::create_directories(folder);
  put(folder / "small.txt", "s");
  // Sparse files: their sizes without their bytes.
  for (auto [name, size] : {std::pair{"big.bin", space::code_file_limit + 1}, {"edge.bin", space::code_file_limit}}) {
    const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  auto fp = space::backup_code(*state, key, project(folder), std::nullopt);
  ASSERT_TRUE(fp && *fp);
  const space::CodeCopy copy = stored();
  EXPECT_EQ(paths(copy), (std::vector<std::string>{"edge.bin", "small.txt"}));
  // A file over the limit doesn't fail the backup. Its name goes into the header, it counts as
  // skipped in the index, and the project's log tells the user.
  EXPECT_EQ(copy.header["left_out"], Json::array({"big.bin"}));
  EXPECT_EQ(index["skipped"], 1);
  auto log = read_file(facts_of(*state).logs_dir / "Abc.jsonl");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("Code backed up to the cloud, except files over 100 MB: big.bin"), std::string::npos) << *log;
  EXPECT_NE(log->find("\"space\":true"), std::string::npos);
}

}  // namespace

/*
 * Finds a command-line program by walking an ordered list of folders, and runs a program once with
 * a set environment, handing back its repaired, trimmed text. The search and the run are separate:
 * run_agent_cli takes the program string as given and does not look it up itself. Nothing is kept
 * between calls, so each search sees the disk and environment as they are then.
 */
#include "providers/cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/text.hpp"
#include "frame/process.hpp"

namespace molvane::providers {

std::vector<std::string> cli_extra_dirs() {
  std::vector<std::string> dirs;
  std::string home = home_dir();
  if (!home.empty()) {
    dirs.push_back(home + "/.local/bin");
    dirs.push_back(home + "/.npm-global/bin");
  }
  dirs.push_back("/usr/local/bin");
  return dirs;
}

namespace {

bool is_program_file(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;  // follows links
  // A folder can pass the X_OK test too, where it means the right to enter, so the regular-file
  // test has to come with it.
  return S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_cli(std::string_view name, std::string_view path,
                                    const std::vector<std::string>& extra) {
  // A name with a slash would climb out of the folders searched.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> dirs;
  for (auto& piece : split(path, ':'))
    if (!piece.empty()) dirs.push_back(piece);
  // Added after the PATH pieces, so a copy found through PATH wins over one in these folders.
  for (auto& d : cli_extra_dirs()) dirs.push_back(d);
  for (auto& d : extra) dirs.push_back(d);
  for (const auto& dir : dirs) {
    // "/usr/local/bin" and "agy" give "/usr/local/bin/agy"; a piece already ending in "/" gets no
    // second one.
    std::string file = dir + (ends_with(dir, "/") ? "" : "/") + std::string(name);
    if (is_program_file(file)) return file;
  }
  return std::nullopt;
}

std::optional<std::string> find_provider_cli(std::string_view name, std::string_view path) {
  std::vector<std::string> extra;
  if (name == "agy") {
    // Unset, the folder would be one at the root: leave it out instead.
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') extra.push_back(std::string(data) + "/agy/bin");
  }
  return find_cli(name, path, extra);
}

std::optional<CliOutput> run_agent_cli(ProcessLauncher& launcher, const std::string& program,
                                       const std::vector<std::string>& args, std::string_view path,
                                       const std::optional<ExtraVar>& extra) {
  RunOptions run{.program = program, .args = args};
  run.env.push_back({"PATH", std::string(path)});
  run.env.push_back({"CLAUDECODE", std::nullopt});
  if (extra) run.env.push_back({extra->name, extra->value});
  run.stdin_from = StdinFrom::null_device;
  run.deadline_s = 15;
  auto r = launcher.run(run);
  if (!r) return std::nullopt;
  // Each stream is repaired before the two are joined, so broken bytes ending one cannot merge
  // with the start of the other.
  std::string out = to_valid_utf8(r->stdout);
  std::string err = to_valid_utf8(r->stderr);
  return CliOutput{
      .ok = r->exit_code == 0, .text = trim_unicode(out + err), .out = trim_unicode(out), .err = trim_unicode(err)};
}

std::vector<std::string> model_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : split(text, '\n')) {
    std::string t(trim(line));
    // "opencode/big-pickle" is kept, while a sentence such as "see a/b for help" falls out by its
    // blanks.
    if (t.find('/') != std::string::npos && t.find(' ') == std::string::npos) out.push_back(t);
  }
  return out;
}

}  // namespace molvane::providers

#include "bridge/shell.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "bridge/tool_paths.hpp"
#include "core/text.hpp"

namespace molvane::bridge {

namespace {

using Words = std::vector<std::string>;

constexpr std::array<std::string_view, 70> free_commands = {
    "ls",     "wc",      "rg",      "tr",      "du",      "jq",      "cd",       "cp",       "mv",       "ln",
    "cat",    "pwd",     "cmp",     "cut",     "tsx",     "tsc",     "mvn",      "head",     "tail",     "echo",
    "date",   "true",    "test",    "grep",    "find",    "diff",    "sort",     "uniq",     "file",     "stat",
    "tree",   "node",    "deno",    "vite",    "jest",    "make",    "dart",     "next",     "expo",     "ruff",
    "mypy",   "which",   "false",   "egrep",   "fgrep",   "mkdir",   "touch",    "sleep",    "biome",    "cmake",
    "rustc",  "swift",   "black",   "gofmt",   "printf",  "python",  "vitest",   "pytest",   "eslint",   "gradle",
    "dotnet", "dirname", "ts-node", "python3", "flutter", "rustfmt", "basename", "realpath", "prettier", "playwright"};

constexpr std::array<std::string_view, 15> js_refused = {"publish", "unpublish", "deprecate", "dist-tag", "owner",
                                                         "access",  "login",     "logout",    "adduser",  "token",
                                                         "team",    "org",       "profile",   "link",     "unlink"};
constexpr std::array<std::string_view, 3> pip_refused = {"uninstall", "download", "config"};
constexpr std::array<std::string_view, 7> cargo_refused = {"publish", "login",   "logout",   "owner",
                                                           "yank",    "install", "uninstall"};
constexpr std::array<std::string_view, 4> uv_refused = {"publish", "upload", "remove", "self"};
constexpr std::array<std::string_view, 1> go_refused = {"install"};

constexpr std::array<std::string_view, 3> global_flags = {"--location=global", "--global", "-g"};

// Variables that steer compilers, loaders, shells, package tools or the network.
constexpr std::array<std::string_view, 3> env_always = {"NODE_ENV", "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE"};
constexpr std::array<std::string_view, 24> env_refused = {
    "CC",     "LD",       "AR",       "ENV",       "IFS",       "PS4",         "CXX",          "LIB",
    "PATH",   "HOME",     "MAKE",     "SHELL",     "PAGER",     "EDITOR",      "VISUAL",       "TMPDIR",
    "GOROOT", "BASH_ENV", "BASHOPTS", "SHELLOPTS", "JAVA_HOME", "GOTOOLCHAIN", "SUDO_ASKPASS", "PROMPT_COMMAND"};
constexpr std::array<std::string_view, 14> env_refused_prefix = {"LD_",   "DYLD_",  "GIT_",    "SSH_",  "NPM_",
                                                                 "YARN_", "PNPM_",  "BUN_",    "NODE_", "PYTHON",
                                                                 "RUSTC", "CARGO_", "BUNDLE_", "PERL"};
constexpr std::array<std::string_view, 9> env_refused_suffix = {"PATH",  "_OPTIONS", "OPTS", "_PROXY",  "_WRAPPER",
                                                                "FLAGS", "_RUNNER",  "LIB",  "_COMMAND"};

constexpr std::array<std::string_view, 24> git_plain = {
    "mv",       "log",      "add",      "diff",     "show",     "pull",      "grep",       "init",
    "fetch",    "merge",    "blame",    "apply",    "status",   "commit",    "revert",     "ls-files",
    "shortlog", "describe", "rev-list", "cat-file", "show-ref", "rev-parse", "merge-base", "cherry-pick"};

constexpr std::array<std::string_view, 9> find_risky = {"-ok",      "-exec",    "-okdir",   "-delete", "-fprint",
                                                        "-fprint0", "-execdir", "-fprintf", "-fls"};

// Tools whose "-o" names the file or folder they write.
constexpr std::array<std::string_view, 9> output_short_o = {"sort", "tree",   "go",   "rustc", "dotnet",
                                                            "uv",   "poetry", "deno", "eslint"};
// Long options (lower case) other than "--out…" that name a place the tool writes.
constexpr std::array<std::string_view, 7> output_long = {"--declarationdir", "--tsbuildinfofile", "--generatetrace",
                                                         "--junitxml",       "--junit-xml",       "--basetemp",
                                                         "--cache-dir"};

// More matches than this of one pattern are asked about rather than judged one by one.
constexpr size_t max_glob_matches = 4096;

constexpr uint64_t max_patch_bytes = 8 * 1024 * 1024;

// Commands whose every operand is a place written to (or linked), judged like a Write.
constexpr std::array<std::string_view, 5> writing_commands = {"cp", "mv", "ln", "touch", "mkdir"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool any_word(std::span<const std::string> words, std::initializer_list<std::string_view> names) {
  for (const auto& w : words)
    for (auto n : names)
      if (w == n) return true;
  return false;
}

// True when a word gives one of the options, also glued to its value ("--upload-pack=x", "-cx") or
// shortened the way git's option reader accepts ("--upload=x").
bool any_option(std::span<const std::string> words, std::initializer_list<std::string_view> options) {
  for (const auto& w : words)
    for (auto o : options) {
      if (w == o) return true;
      if (o.starts_with("--")) {
        const std::string_view name = std::string_view(w).substr(0, w.find('='));
        if (name.size() > 2 && name.starts_with("--") && o.starts_with(name)) return true;
      } else if (!w.starts_with("--") && w.starts_with(o)) {
        return true;
      }
    }
  return false;
}

bool env_name_refused(std::string_view raw) {
  const std::string name = [&] {
    std::string s(raw);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  if (listed(env_always, name)) return false;
  if (listed(env_refused, name)) return true;
  for (auto p : env_refused_prefix)
    if (name.starts_with(p)) return true;
  for (auto s : env_refused_suffix)
    if (name.ends_with(s)) return true;
  return name.find("PROXY") != std::string::npos;
}

bool is_env_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The segments of a command, or none when something in it must be asked about: a "$" outside single
// quotes, a lone "&" (a background job), or an unquoted brace list ("{a,b}", "{1..3}"), which the
// shell would turn into paths no word shows.
std::optional<std::vector<std::string>> split_segments(std::string_view text) {
  std::vector<std::string> segments(1);
  char quote = 0;
  int braces = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    auto& seg = segments.back();
    if (c == '$' && quote != '\'') return std::nullopt;
    if (quote) {
      seg += c;
      if (c == quote) quote = 0;
      continue;
    }
    switch (c) {
      case '\'':
      case '"':
        seg += c;
        quote = c;
        break;
      case '&':
        if (i + 1 < text.size() && text[i + 1] == '&') {
          segments.emplace_back();
          ++i;
        } else if ((i > 0 && text[i - 1] == '>') || (i + 1 < text.size() && text[i + 1] == '>')) {
          seg += c;
        } else {
          return std::nullopt;
        }
        break;
      case ';':
        segments.emplace_back();
        break;
      case '|':
        segments.emplace_back();
        if (i + 1 < text.size() && text[i + 1] == '|') ++i;
        break;
      case '{':
        ++braces;
        seg += c;
        break;
      case '}':
        if (braces > 0) --braces;
        seg += c;
        break;
      case ',':
        if (braces > 0) return std::nullopt;
        seg += c;
        break;
      case '.':
        if (braces > 0 && i + 1 < text.size() && text[i + 1] == '.') return std::nullopt;
        seg += c;
        break;
      default:
        seg += c;
    }
  }
  return segments;
}

bool has_glob(std::string_view word) { return word.find_first_of("*?[") != std::string_view::npos; }

std::string glob_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The existing paths a pattern word matches, from the folder the command is in; none when they are
// too many to judge or the pattern cannot be read.
std::optional<std::vector<std::string>> glob_matches(const std::string& word, const ShellPlaces& places) {
  std::string pattern;
  if (word.starts_with("/"))
    pattern = word;
  else if (word == "~" || word.starts_with("~/"))
    pattern = glob_escaped(places.home.string()) + word.substr(1);
  else
    pattern = glob_escaped(places.current.string()) + "/" + word;
  glob_t found{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found);
  std::optional<std::vector<std::string>> out;
  if (rc == GLOB_NOMATCH) {
    out.emplace();
  } else if (rc == 0 && found.gl_pathc <= max_glob_matches) {
    out.emplace(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  }
  ::globfree(&found);
  return out;
}

// One path word judged as written, without what a pattern in it would match.
bool plain_path_ok(const std::string& t, const ShellPlaces& places) {
  if (t.empty() || t == "&1" || t == "&2" || t == "/dev/null") return true;
  // The shell reads "~name", "~+" and "~-" as other folders (a user's home, $PWD, $OLDPWD).
  if (t.starts_with("~") && t != "~" && !t.starts_with("~/")) return false;
  const fs::path p = normalise_tool_path(t, places.current, places.home);
  if (is_private_path(p, places.private_folders, places.roots)) return false;
  auto same = [&](const fs::path& folder) {
    auto rest = components_below(p, folder);
    return !folder.empty() && rest && rest->empty();
  };
  if (same(places.working) || same(places.current)) return true;
  return is_writable_path(p, places.roots);
}

// Runners of packages that may not be on the machine yet (npx, npm exec, pnpm dlx, yarn dlx, bun x,
// and the create/init starters): the program to run when one is named, else none.
struct Runner {
  bool runs = false;
  std::optional<std::string> program;  // empty: what runs is not a plain local program
};

Runner package_runner(std::string_view tool, std::span<const std::string> args) {
  auto first_plain = [](std::span<const std::string> rest) -> std::optional<std::string> {
    if (!rest.empty() && rest[0] == "--") rest = rest.subspan(1);
    if (rest.empty() || rest[0].empty() || rest[0].starts_with("-")) return std::nullopt;
    return rest[0];
  };
  if (tool == "npx") return {true, first_plain(args)};
  size_t sub = 0;
  while (sub < args.size() && args[sub].starts_with("-")) ++sub;
  if (sub == args.size()) return {};
  const std::string& word = args[sub];
  auto rest = args.subspan(sub + 1);
  const bool runs_package = (tool == "npm" && (word == "exec" || word == "x")) ||
                            ((tool == "pnpm" || tool == "yarn") && word == "dlx") || (tool == "bun" && word == "x");
  if (runs_package) return {true, first_plain(rest)};
  // "create x" and "init x" fetch and run the starter package create-x.
  if (word == "create") return {true, std::nullopt};
  if (word == "init" && std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return !a.starts_with("-"); }))
    return {true, std::nullopt};
  return {};
}

bool local_program(const std::string& name, const ShellPlaces& places) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  auto has = [&](const fs::path& folder) {
    std::error_code ec;
    return !folder.empty() && fs::is_regular_file(folder / "node_modules" / ".bin" / name, ec);
  };
  if (has(places.working)) return true;
  const bool current_ok =
      components_below(places.current, places.working).has_value() || is_writable_path(places.current, places.roots);
  return current_ok && has(places.current);
}

bool redirections_ok(const Words& words, const ShellPlaces& places) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const std::string next = i + 1 < words.size() ? words[i + 1] : std::string();
    if (auto gt = w.find('>'); gt != std::string::npos) {
      size_t at = gt + 1;
      while (at < w.size() && w[at] == '>') ++at;
      while (at < w.size() && w[at] == '&') ++at;
      std::string target = w.substr(at);
      if (target.empty()) target = next;
      if (!shell_path_ok(target, places)) return false;
    }
    if (w.starts_with("<")) {
      if (w == "<") {
        if (!shell_path_ok(next, places)) return false;
      } else {
        const size_t from = w.find_first_not_of('<');
        if (!shell_path_ok(from == std::string::npos ? std::string() : w.substr(from), places)) return false;
      }
    }
  }
  return true;
}

bool operands_ok(const Words& words, const ShellPlaces& places) {
  for (const auto& w : words) {
    std::string_view text = w;
    if (w.starts_with("-") && w.find('=') != std::string::npos) text = text.substr(w.find('=') + 1);
    const bool pathlike = text.starts_with("/") || text.starts_with("~") || text.find("..") != std::string_view::npos ||
                          text.find(":\\") != std::string_view::npos;
    if (!text.empty() && pathlike && !shell_path_ok(text, places)) return false;
  }
  return true;
}

// The places a command writes through its options and operands rather than a redirection: any
// "--out…" option (--output, --outDir, --out-dir; its value glued after "=" or the next word), "-o"
// of the tools where it names the output (glued, or inside a cluster of short flags: "sort -ro x"),
// and every operand of uniq after its input.
std::vector<std::string> written_by_options(const std::string& command, std::span<const std::string> args) {
  std::vector<std::string> out;
  auto next = [&](size_t i) { return i + 1 < args.size() ? args[i + 1] : std::string(); };
  // Short flags taking a value, per tool; "o" is the output file.
  const std::string_view short_values = command == "sort"                 ? "ktSTo"
                                        : command == "tree"               ? "LPIHTo"
                                        : listed(output_short_o, command) ? "o"
                                                                          : "";
  size_t operands = 0;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_end && a == "--") {
      options_end = true;
      continue;
    }
    if (options_end || !a.starts_with("-") || a == "-") {
      if (command == "uniq" && operands++ > 0) out.push_back(a);
      continue;
    }
    if (a.starts_with("--")) {
      // GNU tools take any unambiguous start of a long name ("sort --o=x" is --output).
      const std::string name = ascii_lower(a.substr(0, a.find('=')));
      const bool output = name.starts_with("--out") || listed(output_long, name) ||
                          (command == "sort" && std::string_view("--output").starts_with(name));
      if (output) out.push_back(a.find('=') != std::string::npos ? a.substr(a.find('=') + 1) : next(i));
      continue;
    }
    for (size_t c = 1; c < a.size(); ++c) {
      if (short_values.find(a[c]) == std::string_view::npos) continue;
      const std::string rest = a.substr(c + 1);
      if (a[c] == 'o') {
        out.push_back(rest.empty() ? next(i) : rest);
        // tree reads a flag's value from the next word even when letters follow it.
        if (command == "tree" && !rest.empty()) out.push_back(next(i));
      }
      break;
    }
  }
  return out;
}

// A regular file's bytes, never blocking on a FIFO; none when it cannot be read or is large.
std::optional<std::string> read_small_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_patch_bytes) {
    text.emplace();
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 || text->size() + static_cast<size_t>(n) > max_patch_bytes) {
        text.reset();
        break;
      }
      text->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

// The file a patch line names ("+++ b/x", "--- a/x", "rename to x", "diff --git a/x b/x"), with
// the usual one-folder prefix taken away; none for other lines and for /dev/null.
std::optional<std::string> patched_name(std::string_view line) {
  std::string_view name;
  bool prefixed = true;
  if (line.starts_with("+++ ") || line.starts_with("--- ")) {
    name = line.substr(4);
    name = name.substr(0, name.find('\t'));
  } else if (line.starts_with("diff --git ")) {
    const size_t b = line.rfind(" b/");
    if (b == std::string_view::npos) return std::nullopt;
    name = line.substr(b + 1);
  } else {
    for (std::string_view head : {"rename from ", "rename to ", "copy from ", "copy to "})
      if (line.starts_with(head)) {
        name = line.substr(head.size());
        prefixed = false;
      }
    if (name.empty()) return std::nullopt;
  }
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  if (name == "/dev/null") return std::nullopt;
  if (prefixed && name.size() > 2 && name[1] == '/') name.remove_prefix(2);
  return std::string(name);
}

// True when the patch files make no link and change only allowed places; none named
// (the patch comes from standard input) or one unreadable is asked about.
bool patches_ok(std::span<const std::string> args, const ShellPlaces& places) {
  // Reports that apply nothing (unless --apply is added).
  if (any_word(args, {"--check", "--stat", "--numstat", "--summary"}) && !any_word(args, {"--apply"})) return true;
  // Paths moved elsewhere are asked about.
  if (any_option(args, {"--directory", "--unsafe-paths"})) return false;
  bool named = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-")) continue;
    named = true;
    const fs::path file = normalise_tool_path(a, places.current, places.home);
    if (is_private_path(file, places.private_folders, places.roots)) return false;
    auto text = read_small_file(file);
    if (!text) return false;
    for (const auto& line : split(*text, '\n')) {
      const bool mode_line = line.starts_with("new file mode ") || line.starts_with("deleted file mode ") ||
                             line.starts_with("new mode ") || line.starts_with("old mode ") ||
                             line.starts_with("index ");
      if (mode_line && line.find("120000") != std::string::npos) return false;
      // Every file the patch makes, changes, moves or removes is a place written to.
      if (auto name = patched_name(line); name && !shell_path_ok(*name, places)) return false;
    }
  }
  return named;
}

// A folder a later "." or relative write lands in: the starting folder, a root, or a writable place.
bool folder_ok(const fs::path& folder, const ShellPlaces& places) {
  if (is_private_path(folder, places.private_folders, places.roots)) return false;
  auto same = [&](const fs::path& root) {
    auto rest = components_below(folder, root);
    return !root.empty() && rest && rest->empty();
  };
  if (same(places.working)) return true;
  for (const auto& root : places.roots)
    if (same(root)) return true;
  return is_writable_path(folder, places.roots);
}

// A symbolic link's relative target is read from the folder the link lies in, not from where the
// command runs ("cd sub && ln -s .. ../up" links the project's parent), so each relative operand of
// ln -s (or cp -s) is judged from every other operand and that operand's folder as well.
bool link_targets_ok(const std::string& command, std::span<const std::string> args, const ShellPlaces& places) {
  if (command != "ln" && command != "cp") return true;
  std::vector<std::string> operands;
  bool symbolic = false;
  bool options_end = false;
  for (const auto& a : args) {
    if (!options_end && a == "--") {
      options_end = true;
    } else if (options_end || !a.starts_with("-") || a == "-") {
      operands.push_back(a);
    } else if (a.starts_with("--")) {
      const std::string name = a.substr(0, a.find('='));
      symbolic = symbolic || (name.size() >= 4 && std::string_view("--symbolic-link").starts_with(name));
      if (a.find('=') != std::string::npos) operands.push_back(a.substr(a.find('=') + 1));
    } else {
      const size_t t = a.find('t');
      symbolic = symbolic || a.substr(0, t).find('s') != std::string::npos;
      if (t != std::string::npos && t + 1 < a.size()) operands.push_back(a.substr(t + 1));
    }
  }
  if (!symbolic) return true;
  for (const auto& target : operands) {
    if (target.starts_with("/") || target.starts_with("~")) continue;  // judged as it stands already
    for (const auto& other : operands) {
      if (&other == &target) continue;
      const fs::path at = normalise_tool_path(other, places.current, places.home);
      for (const fs::path& from : {at, at.parent_path()}) {
        ShellPlaces there = places;
        there.current = from;
        if (!shell_path_ok(target, there)) return false;
      }
    }
  }
  return true;
}

bool segment_ok(std::string_view segment, ShellPlaces& places) {
  auto split = split_words(segment);
  if (!split || split->empty()) return false;
  Words words = std::move(*split);

  while (!words.empty()) {
    const std::string& w = words.front();
    const size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0 || w.starts_with("-") || !is_env_name(std::string_view(w).substr(0, eq)))
      break;
    if (env_name_refused(std::string_view(w).substr(0, eq))) return false;
    words.erase(words.begin());
  }
  if (words.empty()) return false;

  const std::string command = words.front();
  std::vector<std::string> args(words.begin() + 1, words.end());
  if (command == "git" && !args.empty() && args[0] == "-C") {
    if (args.size() < 2 || !shell_path_ok(args[1], places)) return false;
    args.erase(args.begin(), args.begin() + 2);
  }

  if (!redirections_ok(words, places) || !operands_ok(words, places)) return false;

  const CommandKind kind = classify_command(command);
  switch (kind.kind) {
    case CommandClass::not_listed:
      if (command.find('/') == std::string::npos || command.find("..") != std::string::npos ||
          !shell_path_ok(command, places))
        return false;
      break;
    case CommandClass::git:
      for (const auto& target : written_by_options(command, args))
        if (!shell_path_ok(target, places)) return false;
      // A patch may make a link that later writes follow out of the project.
      if (!args.empty() && args[0] == "apply" && !patches_ok(args, places)) return false;
      // git mv writes its operands as mv does.
      if (!args.empty() && args[0] == "mv")
        for (size_t i = 1; i < args.size(); ++i)
          if (!args[i].starts_with("-") && !shell_path_ok(args[i], places)) return false;
      return git_args_ok(args);
    case CommandClass::package_tool: {
      std::string sub;
      for (const auto& a : args)
        if (!a.starts_with("-")) {
          sub = a;
          break;
        }
      if (std::find(kind.refused.begin(), kind.refused.end(), sub) != kind.refused.end()) return false;
      for (const auto& a : args)
        if (listed(global_flags, a)) return false;
      if (auto runner = package_runner(command, args); runner.runs)
        if (!runner.program || !local_program(*runner.program, places)) return false;
      break;
    }
    case CommandClass::free:
      break;
  }

  for (const auto& target : written_by_options(command, args))
    if (!shell_path_ok(target, places)) return false;
  // sort runs the program it is given to pack its temporary files.
  if (command == "sort" && std::any_of(args.begin(), args.end(), [](const std::string& a) {
        const std::string name = a.substr(0, a.find('='));
        return name.size() >= 4 && std::string_view("--compress-program").starts_with(name);
      }))
    return false;
  if (listed(writing_commands, command)) {
    for (const auto& a : args) {
      std::string_view text = a;
      if (a.starts_with("-")) {
        // "-t" glued to its folder, alone or after other flags ("cp -at.git/hooks x").
        if (!a.starts_with("--") && command != "touch" && command != "mkdir")
          if (size_t t = a.find('t'); t != std::string::npos && !shell_path_ok(a.substr(t + 1), places)) return false;
        if (a.find('=') == std::string::npos) continue;
        text = text.substr(a.find('=') + 1);
      }
      if (!shell_path_ok(text, places)) return false;
    }
    if (!link_targets_ok(command, args, places)) return false;
  }
  if (command == "cd") {
    // What follows writes into the folder reached ("cd .git/hooks && cp x ."), so it is judged as a
    // place written to. "cd" alone goes home, "cd -" back to a folder this command never named, and
    // flags ("cd -P x") are not followed.
    if (args.size() != 1 || args[0].starts_with("-") || has_glob(args[0])) return false;
    places.current = normalise_tool_path(args[0], places.current, places.home);
    if (!folder_ok(places.current, places)) return false;
  }
  if (command == "find" && find_args_risky(args)) return false;
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> split_words(std::string_view segment) {
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  char quote = 0;
  const std::u32string chars = utf8_decode(segment);
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (quote == '\'') {
      if (c == U'\'')
        quote = 0;
      else
        utf8_append(word, c);
      continue;
    }
    if (quote == '"') {
      if (c == U'\\') {
        if (++i == chars.size()) return std::nullopt;
        utf8_append(word, chars[i]);
      } else if (c == U'"') {
        quote = 0;
      } else {
        utf8_append(word, c);
      }
      continue;
    }
    if (is_unicode_space(c)) {
      if (started || !word.empty()) words.push_back(std::move(word));
      word.clear();
      started = false;
    } else if (c == U'\'' || c == U'"') {
      quote = static_cast<char>(c);
      started = true;
    } else if (c == U'\\') {
      if (++i == chars.size()) return std::nullopt;
      utf8_append(word, chars[i]);
      started = true;
    } else {
      utf8_append(word, c);
    }
  }
  if (quote) return std::nullopt;
  if (started || !word.empty()) words.push_back(std::move(word));
  return words;
}

CommandKind classify_command(std::string_view word) {
  if (word == "git") return {CommandClass::git, {}};
  if (listed(free_commands, word)) return {CommandClass::free, {}};
  if (word == "npm" || word == "npx" || word == "bun" || word == "pnpm" || word == "yarn")
    return {CommandClass::package_tool, js_refused};
  if (word == "pip" || word == "pip3") return {CommandClass::package_tool, pip_refused};
  if (word == "cargo") return {CommandClass::package_tool, cargo_refused};
  if (word == "uv" || word == "poetry") return {CommandClass::package_tool, uv_refused};
  if (word == "go") return {CommandClass::package_tool, go_refused};
  return {};
}

bool git_args_ok(std::span<const std::string> args) {
  if (args.empty()) return false;
  const std::string& sub = args[0];
  // grep's -O runs the program it names on the files it finds.
  if (sub == "grep" && any_option(args, {"-O", "--open-files-in-pager"})) return false;
  if (listed(git_plain, sub)) return !any_option(args, {"-c", "-x", "--hard", "--exec", "--config", "--upload-pack"});
  if (sub == "tag") return !any_word(args, {"-d", "--delete", "-f", "--force"});
  if (sub == "stash") return !any_word(args, {"drop", "clear"});
  if (sub == "branch") return !any_word(args, {"-d", "-D", "--delete", "-f", "--force", "-m", "-M"});
  if (sub == "switch") return !any_word(args, {"--discard-changes", "-f", "--force"});
  if (sub == "config") return any_word(args, {"--get", "--list", "-l", "--get-all"});
  if (sub == "checkout") return any_word(args, {"-b"}) && !any_word(args, {"-f", "--force", "--", "."});
  if (sub == "remote") return args.size() == 1 || (args.size() == 2 && args[1] == "-v");
  if (sub == "worktree") return args.size() >= 2 && args[1] == "list";
  return false;
}

bool find_args_risky(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return listed(find_risky, a); });
}

bool shell_path_ok(std::string_view text, const ShellPlaces& places) {
  const std::string t = trim_unicode(text);
  if (!plain_path_ok(t, places)) return false;
  if (!has_glob(t)) return true;
  // The shell puts the existing paths a pattern matches in its place (".gi?" is .git).
  auto matches = glob_matches(t, places);
  return matches &&
         std::all_of(matches->begin(), matches->end(), [&](const std::string& m) { return plain_path_ok(m, places); });
}

bool judge_shell_command(std::string_view command, const fs::path& working, std::span<const fs::path> roots,
                         const fs::path& home, std::span<const fs::path> private_folders) {
  for (std::string_view bad : {"`", "$(", "<(", ">(", "\n", "\r", "<<"})
    if (command.find(bad) != std::string_view::npos) return false;
  if (command.size() > 2000 || trim_unicode(command).empty()) return false;
  auto segments = split_segments(command);
  if (!segments) return false;
  ShellPlaces places{working, working, home, roots, private_folders};
  for (const auto& segment : *segments)
    if (!segment_ok(segment, places)) return false;
  return true;
}

}  // namespace molvane::bridge

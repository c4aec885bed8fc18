#pragma once
// Whether a member's shell command is everyday work inside the project, read the way a POSIX shell
// would split it and never run. Anything not known to be harmless answers false, which only means
// the owner is asked.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molvane::bridge {

namespace fs = std::filesystem;

// True when every part of `command` passes: no expansions, substitutions, background jobs or
// tool-steering variables; every path and redirection inside the allowed places; a known command
// word (or a program inside the project); no publishing, deleting or reconfiguring subcommand.
// `private_folders` are places no path may reach, whatever the roots say.
bool judge_shell_command(std::string_view command, const fs::path& working, std::span<const fs::path> roots,
                         const fs::path& home, std::span<const fs::path> private_folders = {});

// The words of one segment with quotes and backslashes taken away; none when a quote stays open or
// a backslash ends the text.
std::optional<std::vector<std::string>> split_words(std::string_view segment);

enum class CommandClass { not_listed, free, package_tool, git };
struct CommandKind {
  CommandClass kind = CommandClass::not_listed;
  std::span<const std::string_view> refused;  // a package tool's refused subcommands
};
CommandKind classify_command(std::string_view word);

// The git rules over the words after "git" (a leading -C and its folder already taken away).
bool git_args_ok(std::span<const std::string> args);
// True when a find would run, delete or write something.
bool find_args_risky(std::span<const std::string> args);

// What a path operand is judged against: the command's starting folder, the folder a `cd` moved to,
// the home folder, the allowed roots and the places no path may reach.
struct ShellPlaces {
  fs::path working;
  fs::path current;
  fs::path home;
  std::span<const fs::path> roots;
  std::span<const fs::path> private_folders;
};
bool shell_path_ok(std::string_view text, const ShellPlaces& places);

}  // namespace molvane::bridge

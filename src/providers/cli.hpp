#pragma once
// Finding a provider's command-line program and asking it one short question.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/launcher.hpp"

namespace molvane::providers {

// What a program run gave: whether it ended with 0, and its output then its errors, trimmed; each
// stream also alone, trimmed.
struct CliOutput {
  bool ok = false;
  std::string text;
  std::string out;
  std::string err;
};

// The user tool folders searched after PATH: ~/.local/bin and ~/.npm-global/bin (only with a home
// folder), then /usr/local/bin.
std::vector<std::string> cli_extra_dirs();

// The first regular, executable file named `name` in the PATH pieces (split at ":", empty ones
// left out), then cli_extra_dirs, then `extra`; none when no folder holds one.
std::optional<std::string> find_cli(std::string_view name, std::string_view path,
                                    const std::vector<std::string>& extra);

// find_cli with no extra folders, except for exactly "agy", which is also looked for in
// $XDG_DATA_HOME/agy/bin (only while that variable is set to an absolute folder).
std::optional<std::string> find_provider_cli(std::string_view name, std::string_view path);

// One environment variable handed to the program.
struct ExtraVar {
  std::string name;
  std::string value;
};

// Runs the program once (PATH set, CLAUDECODE removed, standard input from the null device, 15
// seconds, the whole tree ended past them); none when it did not start or did not end in time.
std::optional<CliOutput> run_agent_cli(ProcessLauncher& launcher, const std::string& program,
                                       const std::vector<std::string>& args, std::string_view path,
                                       const std::optional<ExtraVar>& extra = std::nullopt);

// The lines of a listing that name a model: trimmed lines holding "/" and no blank.
std::vector<std::string> model_lines(std::string_view text);

}  // namespace molvane::providers

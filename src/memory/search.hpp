#pragma once
// The owner's search through every project's history (search_history), and the two small pieces of
// the members' recall tool that live with it: the words of a query and the names of senders.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "config/config.hpp"
#include "core/json.hpp"

namespace molvane::memory {

namespace fs = std::filesystem;

// The pieces of a text between runs of Unicode white space.
std::vector<std::string> unicode_words(std::string_view text);
// Full Unicode lower case (the text as it is should the library refuse it).
std::string lower_text(std::string_view text);
// The characters of `text` from character `start`, at most `count` of them (clamped to the text).
std::string char_slice(std::string_view text, size_t start, size_t count);

// Draws the search words of a recall query one by one: each piece trimmed of what is not a letter
// or digit at both ends and lower-cased; pieces of fewer than two characters are skipped.
class RecallWords {
 public:
  explicit RecallWords(std::string_view query);
  std::optional<std::string> next();

 private:
  std::vector<std::string> pieces_;
  size_t at_ = 0;
};

// The name to show for a sender or recipient id: "the owner" for "you" and for an empty id, a
// member's name for a member's id, any other id as it stands.
std::string sender_name(const std::vector<config::Agent>& members, std::string_view id);

// The hits of `query` in the logs of these projects (id, name), newest first, at most `limit`.
std::vector<Json> search_logs(const fs::path& logs_dir,
                              const std::vector<std::pair<std::string, std::string>>& projects, std::string_view query,
                              size_t limit);

// The row of search_history.
std::vector<app::CommandRow> search_command_rows();

}  // namespace molvane::memory

#pragma once
// Names made safe for branches, folders and files; paths as text with forward slashes; provider
// names as people type them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace molvane {

// One character out per character in: Unicode Alphabetic characters, numbers (Nd, Nl, No) and "-"
// stay, everything else becomes "_". No case change, trimming or merging.
std::string slug(std::string_view text);

// Unicode Alphabetic characters and numbers (Nd, Nl, No): what counts as a letter or digit in any script.
bool is_unicode_alnum(char32_t c);

// Turns every "\" into "/".
std::string slash_path(std::string_view text);

// The path's text (invalid UTF-8 replaced with U+FFFD) through slash_path. No file system access.
std::string path_text(const std::filesystem::path& path);

// The absolute path with links followed, as the file system reports it, through path_text.
// The error is the system's text.
Result<std::string> canonical_text(const std::filesystem::path& path);
Result<std::string> canonical_text_owned(std::filesystem::path path);

// Full (not one-to-one) Unicode lower-casing with the root locale; none when ICU refuses the text.
std::optional<std::string> unicode_lower(std::string_view text);

// "claude", "codex", "gemini" or "opencode" for the names people use (full Unicode lower-casing,
// whole text compared); none otherwise.
std::optional<std::string> parse_ai(std::string_view text);

}  // namespace molvane

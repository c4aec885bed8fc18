#pragma once
// The text picker and the interface language. Texts are written as Thai/English pairs; `tr` picks
// one by the current language, or the English text's translation from a built-in table.
#include <array>
#include <string>
#include <string_view>

namespace molvane {

// The interface languages, in their fixed order. Codes are compared exactly.
inline constexpr std::array<std::string_view, 27> lang_codes = {
    "th", "en", "zh-Hans", "zh-Hant", "ja", "ko", "vi", "id", "ms", "fil", "hi", "bn", "es", "pt-BR",
    "fr", "de", "it",      "nl",      "pl", "ru", "uk", "tr", "sw", "ar",  "fa", "he", "ur"};

bool is_lang_code(std::string_view text);

// The Thai text, the English text or its translation, by the current language. Thread-safe.
std::string tr(std::string_view thai, std::string_view english);

// True unless the current language is "th".
bool not_thai();

// The current language: "th" until apply_lang first runs.
std::string current_lang();

// Makes `text` the current language when it is one of the codes, else "en".
void apply_lang(std::string_view text);

// A code as it stands, else the system's language (see system_ui_culture).
std::string resolve_lang(std::string_view text);

// The system's UI culture on Linux: the first of LC_ALL, LC_MESSAGES, LANG that says something
// (empty, "C" and "POSIX" say nothing); empty when none does.
std::string system_ui_culture();

// Maps a system locale text (en_US.UTF-8, zh-Hant-TW, pt, ...) to one of the codes; "en" by default.
std::string lang_from_culture(std::string_view culture);

}  // namespace molvane

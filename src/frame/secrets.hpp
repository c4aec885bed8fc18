#pragma once
// The secret store: the desktop keyring (Secret Service, service "Molvane database"), or in a test copy
// the file secrets.json in the data directory. An empty value deletes.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace molvane {

// The stored value, or none when it is missing or cannot be read. Never fails.
std::optional<std::string> secret_get(const std::filesystem::path& data_dir, std::string_view name);

// Stores `value` under `name`; an empty value deletes (deleting a missing secret succeeds).
// The error is one line for the owner.
Result<void> secret_set(const std::filesystem::path& data_dir, std::string_view name, std::string_view value);

// True when MOLVANE_DATA_DIR is set and MOLVANE_REAL_KEYCHAIN is not; read on every call.
bool secrets_in_file();

// The map of data_dir/secrets.json; empty when it is missing or not a JSON object of texts.
std::map<std::string, std::string> read_secrets_file(const std::filesystem::path& data_dir);

}  // namespace molvane

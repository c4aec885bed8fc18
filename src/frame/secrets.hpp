#pragma once
// The secret store: the desktop keyring (Secret Service, service "Molvane database"), or in a test copy
// the file secrets.json in the data directory. An empty value deletes.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/thread_safety.hpp"

namespace molvane {

enum class SecretPlace { keyring, file };

// The secrets of one data directory, kept in one place for the whole run. Thread-safe; the state
// owns the desk's one store.
class SecretStore {
 public:
  SecretStore() = default;
  SecretStore(std::filesystem::path data_dir, SecretPlace place);
  // Takes over the other's directory and place (not its lock); for setting up before any use.
  SecretStore& operator=(const SecretStore& other);
  SecretStore(const SecretStore& other);

  SecretPlace place() const { return place_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The stored value, or none when it is missing or cannot be read. Never fails.
  std::optional<std::string> get(std::string_view name) const;
  // Stores `value` under `name`; an empty value deletes (deleting a missing secret succeeds).
  // The error is one line for the owner.
  Result<void> set(std::string_view name, std::string_view value);

 private:
  std::filesystem::path data_dir_;
  SecretPlace place_ = SecretPlace::keyring;
  // Serialises read-change-rewrite of secrets.json, so concurrent sets keep each other's values; held
  // across that file's write (the file is the only copy), guards nothing else, no lock is taken under it.
  Mutex file_mutex_;
};

// The map of data_dir/secrets.json; empty when it is missing or not a JSON object of texts.
std::map<std::string, std::string> read_secrets_file(const std::filesystem::path& data_dir);

}  // namespace molvane

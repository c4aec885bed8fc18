/*
 * Stores and looks up named secrets in one of two places picked by the store's SecretPlace: the
 * desktop keyring through libsecret, or a JSON object of texts in the data directory. Setting
 * checks both texts for UTF-8 first, then goes to the keyring or, under the store's lock, reads
 * the file, changes one entry and rewrites the whole map. Reading turns each failure into none,
 * while setting reports it as an error.
 */
#include "frame/secrets.hpp"

#include <libsecret/secret.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane {

namespace {

constexpr const char* kService = "Molvane database";
constexpr std::string_view kFileName = "secrets.json";

// Missing and unusable are kept apart because a missing file may be created by a set, while an
// unusable one must stay as it is.
enum class FileRead { missing, ok, unusable };

struct FileMap {
  FileRead state = FileRead::missing;
  std::map<std::string, std::string> values;
  std::string error;  // why the file is unusable
};

FileMap load_secrets_file(const std::filesystem::path& data_dir) {
  FileMap out;
  auto path = data_dir / kFileName;
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return out;
  // Set before the first read, so each early return below reports the file as unusable; only the
  // end of the loop makes it ok.
  out.state = FileRead::unusable;
  auto text = read_file(path);
  if (!text) {
    out.error = text.error();
    return out;
  }
  auto doc = is_valid_utf8(*text) ? parse_json(*text) : fail("not UTF-8 text");
  if (!doc) {
    out.error = doc.error();
    return out;
  }
  if (!doc->is_object()) {
    out.error = "not a JSON object";
    return out;
  }
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string()) {
      // All or nothing: {"a":"x","b":1} gives no values at all and an error naming "b", never "a"
      // alone.
      out.values.clear();
      out.error = "the value of \"" + key + "\" is not text";
      return out;
    }
    out.values[key] = value.get<std::string>();
  }
  out.state = FileRead::ok;
  return out;
}

// The caller holds the store's file lock.
Result<void> file_set(const std::filesystem::path& data_dir, std::string_view name, std::string_view value) {
  FileMap current = load_secrets_file(data_dir);
  // Rewriting a file we could not read would lose every secret it holds.
  if (current.state == FileRead::unusable)
    return fail(tr("อ่าน secrets.json ไม่ได้ จึงไม่เขียนทับ:", "secrets.json could not be read, so it was not overwritten:") +
                " " + current.error);
  // Erasing an unknown name does nothing, but the file is still written: deleting from a missing
  // file leaves one with an empty object.
  if (value.empty())
    current.values.erase(std::string(name));
  else
    current.values[std::string(name)] = std::string(value);

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(ec.message());
  Json doc = Json::object();
  for (const auto& [k, v] : current.values) doc[k] = v;
  return write_file_atomic(data_dir / kFileName, dump_compact(doc), {.mode = 0600});
}

// Lookup, store and clear must share this schema and the same two attributes, since they identify
// an item. Changing the schema's name or kService would leave secrets already stored unfound.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.molvane.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of the error: the message is copied before the free, and the caller must not
// touch the pointer afterwards. Null is accepted.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The keyring takes NUL-ended texts; a NUL inside would silently cut the name or the value.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<std::string> keyring_get(std::string_view name) {
  if (!is_valid_utf8(name) || has_nul(name)) return std::nullopt;
  std::string user(name);
  GError* error = nullptr;
  gchar* found =
      secret_password_lookup_sync(schema(), nullptr, &error, "service", kService, "user", user.c_str(), nullptr);
  // A failed lookup looks the same to the caller as an absent secret; the error is only freed.
  if (error) g_error_free(error);
  if (!found) return std::nullopt;
  std::string value(found);
  secret_password_free(found);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

Result<void> keyring_set(std::string_view name, std::string_view value) {
  if (has_nul(name)) return fail(tr("ชื่อของ secret มีอักขระ NUL", "A secret's name holds a NUL character"));
  std::string user(name);
  GError* error = nullptr;
  if (value.empty()) {
    // FALSE without an error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "user", user.c_str(), nullptr);
    if (error) return fail(take_error(error));
    return ok();
  }
  const std::string save_failed = tr("บันทึกลง Keychain ไม่ได้:", "Could not save to the Keychain:");
  if (has_nul(value)) return fail(save_failed + " " + tr("ค่ามีอักขระ NUL", "the value holds a NUL character"));
  // The label is the item's display name, such as "token.Molvane database" for "token"; lookups go
  // by the attributes instead.
  std::string label = user + "." + kService;
  std::string secret(value);
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                               nullptr, &error, "service", kService, "user", user.c_str(), nullptr);
  if (!stored || error) return fail(save_failed + " " + take_error(error));
  return ok();
}

}  // namespace

SecretStore::SecretStore(std::filesystem::path data_dir, SecretPlace place)
    : data_dir_(std::move(data_dir)), place_(place) {}

// Each copy gets its own fresh lock, so sets on two copies naming the same directory are not
// serialised against each other.
SecretStore::SecretStore(const SecretStore& other) : data_dir_(other.data_dir_), place_(other.place_) {}

SecretStore& SecretStore::operator=(const SecretStore& other) {
  if (this != &other) {
    data_dir_ = other.data_dir_;
    place_ = other.place_;
  }
  return *this;
}

std::map<std::string, std::string> read_secrets_file(const std::filesystem::path& data_dir) {
  FileMap m = load_secrets_file(data_dir);
  if (m.state != FileRead::ok) return {};
  return std::move(m.values);
}

std::optional<std::string> SecretStore::get(std::string_view name) const {
  if (place_ == SecretPlace::keyring) return keyring_get(name);
  // The file is read anew on each call and nothing is cached, so a change made outside this store
  // is seen too.
  auto values = read_secrets_file(data_dir_);
  auto it = values.find(std::string(name));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

Result<void> SecretStore::set(std::string_view name, std::string_view value) {
  // Both places hold text only; invalid bytes would be mangled or rejected deep inside.
  if (!is_valid_utf8(name)) return fail(tr("ชื่อของ secret ต้องเป็นข้อความ UTF-8", "A secret's name must be UTF-8 text"));
  if (!is_valid_utf8(value)) return fail(tr("ค่าของ secret ต้องเป็นข้อความ UTF-8", "A secret's value must be UTF-8 text"));
  if (place_ == SecretPlace::keyring) return keyring_set(name, value);
  MutexLock guard(file_mutex_);
  return file_set(data_dir_, name, value);
}

}  // namespace molvane

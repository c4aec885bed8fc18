/*
 * Seals a project's data under one 32-byte key and moves the sealed items to and from the server's
 * space. Content passes through seal_space_item before put_space_item sends it, and comes back
 * through get_space_item and open_space_item; the item's name is bound into the seal, so both
 * sides must use the same name. ensure_space_key supplies the key, from the local secrets if they
 * hold one and otherwise from the server, and a marker file remembers that the server has answered
 * about it. Signing out clears the key, the marker and the saved space state together, so that
 * nothing of one account carries over to the next.
 */
#include "space/space.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "app/state.hpp"
#include "core/crypto.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "server/road.hpp"
#include "server/session.hpp"
#include "space/state.hpp"

namespace molvane::space {

namespace fs = std::filesystem;
using app::AppState;

namespace {

// 32 characters, one for every 5 bits. I, O, 0 and 1 are left out because they are easily mistaken
// for each other when a code is copied by hand.
constexpr std::string_view code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t nonce_bytes = 12;
constexpr size_t tag_bytes = 16;
// Opens every sealed item; open_space_item refuses anything that does not start with it. The whole
// layout is magic, nonce, ciphertext, tag, which adds 4 + 12 + 16 = 32 bytes to the content.
constexpr std::string_view magic = "MVS1";
// The waits before the retries of fetching and storing an item.
constexpr int64_t retry_delays_ms[] = {2'000, 8'000, 30'000};
// An item is at most a 16 MiB part and its seal; a larger answer (the server holds the key) is never
// read whole into memory.
constexpr size_t item_limit_bytes = (size_t{16} << 20) + (size_t{64} << 10);

std::string decrypt_failed() {
  return tr("ถอดรหัสไม่ได้: กุญแจไม่ตรงกับข้อมูลนี้ หรือข้อมูลเสียหาย",
            "Could not decrypt: the key does not match this data, or the data is damaged");
}

std::string bad_name_text() { return tr("ชื่อรายการในพื้นที่ไม่ถูกต้อง", "That is not a valid space item name"); }

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// One failed attempt at the space: its text and whether a later attempt may do better.
struct Attempt {
  std::string text;
  bool passing = false;
  bool unreachable = false;
};

Attempt unreachable_attempt() { return Attempt{server::unreachable_text(), true, true}; }
SpaceError unreachable_error() { return SpaceError{server::unreachable_text(), true}; }

// 429 and the 5xx codes may pass with time. 507 means the storage is full, which waiting half a
// minute does not change.
bool passing_status(int status) { return status == 429 || (status >= 500 && status <= 599 && status != 507); }

HttpRequest space_request(const server::AccountClient& client, std::string method, std::string_view path) {
  HttpRequest req = client.request(std::move(method), path);
  req.headers.push_back({"Accept-Language", current_lang()});
  return req;
}

// Runs `attempt` until it succeeds or fails for good, waiting 2, 8 and 30 seconds between tries.
template <typename T, typename F>
SpaceResult<T> with_retries(AppState& state, F attempt) {
  // The delays allow three retries, so at most four attempts and 40 seconds of waiting. `attempt`
  // is run again from its start each time and must bear being repeated.
  for (size_t tried = 0;; ++tried) {
    std::expected<T, Attempt> r = attempt();
    if (r) return std::move(*r);
    SpaceError error{r.error().text, r.error().unreachable};
    // The last error is handed back as it is when the failure is final, when the delays are used
    // up or when the program is closing.
    if (!r.error().passing || tried >= std::size(retry_delays_ms) || facts_of(state).closing.load())
      return std::unexpected(std::move(error));
    // The wait ends early when the workers are told to stop, and the caller then gets the error of
    // the last attempt.
    if (!facts_of(state).clock->wait_ms(retry_delays_ms[tried], workers_of(state).stop_token()))
      return std::unexpected(std::move(error));
  }
}

// One call with the signed-in client: no answer (or a refused address) is the unreachable failure.
SpaceResult<HttpResponse> space_send(AppState& state, HttpRequest req) {
  if (!req.url.starts_with("http://") && !req.url.starts_with("https://")) return std::unexpected(unreachable_error());
  req.stop = workers_of(state).stop_token();
  auto answer = facts_of(state).http->send(req);
  if (!answer) return std::unexpected(unreachable_error());
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(SpaceError{server::server_error_text(state, *answer)});
  // A body that was cut off cannot be used, so it counts as no answer even though the status was a
  // success.
  if (answer->truncated) return std::unexpected(unreachable_error());
  return std::move(*answer);
}

fs::path kept_marker(const AppState& state) { return facts_of(state).data_dir / "space-key-kept"; }

// Writes the marker's answer still held in memory; it stays there until a write succeeds.
void write_kept_marker(AppState& state) {
  State& s = state_of(state);
  // The text is copied and the lock released at once, so the lock is not held during the disk
  // write.
  const std::optional<std::string> text = *s.kept_marker_unwritten.lock();
  if (!text) return;
  if (!s.kept_marker_writes.note("save space-key-kept", write_file_atomic(kept_marker(state), *text))) return;
  auto unwritten = s.kept_marker_unwritten.lock();
  // Another thread may have set a newer answer during the write. Only the text that was written is
  // cleared; a newer one stays for the next try.
  if (*unwritten == text) unwritten->reset();
}

// The answer goes into memory before the disk write, so key_offer_answered knows of it even if
// that write fails.
void keep_kept_marker(AppState& state, std::string text) {
  *state_of(state).kept_marker_unwritten.lock() = std::move(text);
  write_kept_marker(state);
}

// Whether the server has its answer on the key already: on disk, or held while its write fails.
bool key_offer_answered(AppState& state) {
  // An answer still in memory is as good as the file, and each question is also a chance to write
  // it again.
  if (state_of(state).kept_marker_unwritten.lock()->has_value()) {
    write_kept_marker(state);
    return true;
  }
  return fs::exists(kept_marker(state));
}

std::string item_path(std::string_view name) { return "/api/v1/space/" + std::string(name); }

}  // namespace

// Writes the key as text to be read and typed by people: "MQK" and then 13 groups of four
// characters, each after a dash. parse_key_code reads it back.
std::string format_key_code(const SpaceKey& key) {
  std::string chars;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : key) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    // Takes 5 bits at a time from the top of what is pending. A first byte of 0xFF gives the value
    // 31, the character "9", and leaves 3 bits for the next round.
    while (bits >= 5) {
      bits -= 5;
      chars += code_alphabet[(buffer >> bits) & 31];
    }
  }
  // 32 bytes are 256 bits: 51 characters take 255 of them, and the one left over is shifted up by
  // 4 to lead the 52nd character.
  chars += code_alphabet[(buffer << (5 - bits)) & 31];
  std::string out = "MQK";
  for (size_t i = 0; i < chars.size(); i += 4) out += "-" + chars.substr(i, 4);
  return out;
}

// Accepts the code in either case, with or without its "MQK" start and with any grouping. Anything
// that does not come to exactly 32 bytes gives nothing.
std::optional<SpaceKey> parse_key_code(std::string_view text) {
  std::string_view rest = text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
  while (rest.starts_with("MQK")) rest.remove_prefix(3);
  while (rest.starts_with("mqk")) rest.remove_prefix(3);
  std::vector<uint8_t> bytes;
  uint32_t buffer = 0;
  int bits = 0;
  bool any = false;
  for (char c : rest) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Dashes, spaces and other separators are passed over, so "ABCD-EFGH" and "abcd efgh" read the
    // same.
    if (!letter && !(c >= '0' && c <= '9')) continue;
    any = true;
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    const size_t value = code_alphabet.find(upper);
    // I, O, 0 and 1 are not in the alphabet. One of them means a misread code, which is refused
    // and not guessed at.
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(buffer >> bits));
      // 52 characters carry 260 bits, enough for 32 bytes with 4 bits over; a 53rd completes a
      // 33rd byte and ends the reading here.
      if (bytes.size() > 32) return std::nullopt;
    }
  }
  if (!any || bytes.size() != 32) return std::nullopt;
  SpaceKey key{};
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

// The form in which the key goes to the server. 32 bytes make 44 base64 characters, the last of
// them padding, so 43 remain.
std::string key_base64url(const SpaceKey& key) {
  std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  while (text.ends_with('=')) text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::optional<SpaceKey> key_from_base64url(std::string_view text) {
  // The fixed length also bounds the writes below: 43 characters complete exactly 32 bytes, the
  // size of the key.
  if (text.size() != 43) return std::nullopt;
  SpaceKey key{};
  size_t out = 0;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const size_t value = url_alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      key[out++] = static_cast<uint8_t>(buffer >> bits);
    }
  }
  // 43 characters carry 258 bits: the 2 over must be zero.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return key;
}

// Encrypts with ChaCha20-Poly1305. The name is authenticated but not stored in the result, so an
// item moved to another name on the server no longer opens.
Result<std::string> seal_space_item(const SpaceKey& key, std::string_view name, std::string_view content) {
  // A nonce must not repeat under one key, so each seal draws a new one; sealing the same content
  // twice gives different bytes.
  std::string nonce = random_bytes(nonce_bytes);
  if (nonce.size() != nonce_bytes) return fail(tr("สุ่มค่าไม่ได้", "Could not make a random value"));
  auto refused = [] { return fail(tr("เข้ารหัสไม่สำเร็จ", "Encryption failed")); };
  // OpenSSL takes lengths as int. The 64 bytes held back leave room for the 32 that sealing adds,
  // so whatever is sealed here also fits the limit in open_space_item.
  if (content.size() > static_cast<size_t>(INT32_MAX) - 64 || name.size() > static_cast<size_t>(INT32_MAX))
    return refused();
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return refused();
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  std::string out(magic);
  out += nonce;
  // The full size is set before any pointer into the string is taken, since a later resize could
  // move the buffer. OpenSSL then writes ciphertext and tag straight into it.
  out.resize(magic.size() + nonce_bytes + content.size() + tag_bytes);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + magic.size() + nonce_bytes);
  int n = 0;
  // The order is fixed: cipher, nonce length, key and nonce, then the name with a null output,
  // which marks it as authenticated only, then the content. The tag can be read only after the
  // final call.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, nonce_bytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &n, reinterpret_cast<const unsigned char*>(content.data()),
                        static_cast<int>(content.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tag_bytes, cipher + content.size()) != 1)
    return refused();
  return out;
}

Result<std::string> open_space_item(const SpaceKey& key, std::string_view name, std::string_view sealed) {
  // The smallest valid item is 32 bytes, one with empty content. This test keeps the subtraction
  // below from wrapping round.
  if (sealed.size() < magic.size() + nonce_bytes + tag_bytes || !sealed.starts_with(magic) ||
      sealed.size() > static_cast<size_t>(INT32_MAX) || name.size() > static_cast<size_t>(INT32_MAX))
    return fail(decrypt_failed());
  const size_t n = sealed.size() - magic.size() - nonce_bytes - tag_bytes;
  const auto* iv = reinterpret_cast<const unsigned char*>(sealed.data() + magic.size());
  const auto* cipher = iv + nonce_bytes;
  // A copy, because OpenSSL takes the tag through a pointer that is not const.
  std::string tag(sealed.substr(sealed.size() - tag_bytes));
  std::string out(n, '\0');
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The same steps as in sealing, with the tag handed over before the final call, which is where a
  // wrong key, a wrong name or a changed byte shows. Until it succeeds, `out` holds unchecked
  // text.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, nonce_bytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, cipher, static_cast<int>(n)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, tag_bytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1)
    return fail(decrypt_failed());  // nothing of an unchecked content leaves here
  return out;
}

// Names go into the request path as they are, without escaping. A slash is therefore refused, and
// so is a leading dot, which also rules out "..".
bool is_space_item_name(std::string_view name) {
  if (name == "key-check") return true;
  if (name.empty() || name.front() == '.') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

// A listing of any unexpected shape counts as not holding the name.
bool listing_has(const Json& listing, std::string_view name) {
  if (!listing.is_object()) return false;
  auto items = listing.find("items");
  if (items == listing.end() || !items->is_array()) return false;
  for (const Json& item : *items)
    if (item.is_object())
      if (auto n = item.find("name"); n != item.end() && n->is_string() && n->get<std::string>() == name) return true;
  return false;
}

SpaceResult<Json> list_space(AppState& state) {
  server::AccountClient client = TRY(server::account_client(state));
  HttpResponse answer = TRY(space_send(state, space_request(client, "GET", "/api/v1/space")));
  auto doc = parse_json(answer.body);
  if (!doc) return fail(tr("อ่านคำตอบของเซิร์ฟเวอร์ไม่ได้", "The server's answer could not be read"));
  return std::move(*doc);
}

// Each try asks for the client again, so a retry uses the session as it is then. A missing client
// ends it at once, as do an oversized item and a status that will not pass.
SpaceResult<std::string> get_space_item(AppState& state, std::string_view name) {
  if (!is_space_item_name(name)) return fail(bad_name_text());
  return with_retries<std::string>(state, [&]() -> std::expected<std::string, Attempt> {
    auto client = server::account_client(state);
    if (!client) return std::unexpected(Attempt{client.error()});
    HttpRequest req = space_request(*client, "GET", item_path(name));
    if (!req.url.starts_with("http")) return std::unexpected(unreachable_attempt());
    req.stop = workers_of(state).stop_token();
    // Set on the request itself, so the body is cut during the transfer; `truncated` then reports
    // it below.
    req.max_body_bytes = item_limit_bytes;
    auto answer = facts_of(state).http->send(req);
    if (!answer) return std::unexpected(unreachable_attempt());
    if (answer->truncated)
      return std::unexpected(Attempt{tr("รายการนี้บนพื้นที่บนคลาวด์ใหญ่เกินกว่าที่โปรแกรมนี้เก็บไว้",
                                        "This item in the cloud space is larger than any this program stores")});
    if (answer->status < 200 || answer->status > 299)
      return std::unexpected(Attempt{server::server_error_text(state, *answer), passing_status(answer->status)});
    return std::move(answer->body);
  });
}

SpaceResult<void> put_space_item(AppState& state, std::string_view name, const std::string& sealed) {
  if (!is_space_item_name(name)) return fail(bad_name_text());
  // with_retries moves a value out of its result, which void does not have, so a bool stands in
  // for it.
  auto stored = with_retries<bool>(state, [&]() -> std::expected<bool, Attempt> {
    auto client = server::account_client(state);
    if (!client) return std::unexpected(Attempt{client.error()});
    HttpRequest req = space_request(*client, "PUT", item_path(name));
    if (!req.url.starts_with("http")) return std::unexpected(unreachable_attempt());
    req.headers.push_back({"Content-Type", "application/octet-stream"});
    req.body = sealed;
    req.stop = workers_of(state).stop_token();
    auto answer = facts_of(state).http->send(req);
    if (!answer) return std::unexpected(unreachable_attempt());
    if (answer->status >= 200 && answer->status <= 299) return true;
    // Tells the rest of the app that the space is full. 507 is not retried, so this goes out once
    // per call.
    if (answer->status == 507) app::emit(state, "space_full", Json::object());
    return std::unexpected(Attempt{server::server_error_text(state, *answer), passing_status(answer->status)});
  });
  if (!stored) return std::unexpected(stored.error());
  return {};
}

SpaceResult<void> delete_space_item(AppState& state, std::string_view name) {
  if (!is_space_item_name(name)) return fail(bad_name_text());
  server::AccountClient client = TRY(server::account_client(state));
  HttpRequest req = client.request("DELETE", item_path(name));
  if (!req.url.starts_with("http")) return std::unexpected(unreachable_error());
  req.stop = workers_of(state).stop_token();
  auto answer = facts_of(state).http->send(req);
  if (!answer) return std::unexpected(unreachable_error());
  // An item that is already gone is what the caller wanted, so deleting twice succeeds both times.
  // There are no retries here.
  if ((answer->status >= 200 && answer->status <= 299) || answer->status == 404) return {};
  return fail(server::server_error_text(state, *answer));
}

// An empty optional covers an item the listing lacks, one this key does not open and one that is
// not JSON; an error means that fetching failed. Passing a listing saves a request for an item
// that is not there, and without one the item is always asked for.
SpaceResult<std::optional<Json>> read_space_item(AppState& state, const SpaceKey& key, std::string_view name,
                                                 const Json* listing) {
  if (listing && !listing_has(*listing, name)) return std::optional<Json>{};
  std::string sealed = TRY(get_space_item(state, name));
  auto content = open_space_item(key, name, sealed);
  if (!content) return std::optional<Json>{};
  auto doc = parse_json(*content);
  if (!doc) return std::optional<Json>{};
  return std::optional<Json>{std::move(*doc)};
}

// A local key is returned whatever becomes of the offer to the server, so work with it does not
// depend on a connection. Only a device without a key needs the server's answer.
Result<SpaceKey> ensure_space_key(AppState& state) {
  std::optional<SpaceKey> local;
  if (auto secret = facts_of(state).secrets.get("space-key")) local = parse_key_code(*secret);
  if (local) {
    if (key_offer_answered(state)) return *local;
    auto client = server::account_client(state);
    if (!client) return *local;  // offered after the next sign-in
    HttpRequest req = client->request("POST", "/api/v1/space/key");
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = dump_compact(Json{{"key", key_base64url(*local)}});
    if (req.url.starts_with("http")) {
      req.stop = workers_of(state).stop_token();
      if (auto answer = facts_of(state).http->send(req)) {
        // 2xx and 409 are both final answers and are remembered. With any other status or no
        // answer the marker stays unset, and the next call offers the key again.
        if (answer->status >= 200 && answer->status <= 299)
          keep_kept_marker(state, "1");
        else if (answer->status == 409)
          keep_kept_marker(state, "other");
      }
    }
    return *local;
  }
  server::AccountClient client = TRY(server::account_client(state));
  HttpResponse answer = TRY(server::account_client_send(state, space_request(client, "GET", "/api/v1/space/key")));
  auto doc = parse_json(answer.body);
  if (!doc) return fail(tr("อ่านคำตอบของเซิร์ฟเวอร์ไม่ได้", "The server's answer could not be read"));
  std::optional<SpaceKey> key;
  if (doc->is_object())
    if (auto k = doc->find("key"); k != doc->end() && k->is_string()) key = key_from_base64url(k->get<std::string>());
  if (!key) return fail(tr("เซิร์ฟเวอร์ส่งกุญแจพื้นที่มาไม่ถูกต้อง", "The server sent a space key that is not valid"));
  // The key is stored before the marker is set: should storing fail, the function returns and no
  // marker claims that the key is settled.
  TRY(facts_of(state).secrets.set("space-key", format_key_code(*key)));
  keep_kept_marker(state, "1");
  return *key;
}

// Puts a small known item, sealed with this key, into the space unless one is listed. An existing
// one is left as it is, even if another key sealed it.
Result<void> space_key_check(AppState& state) {
  SpaceKey key = TRY(ensure_space_key(state));
  Json listing = TRY(list_space(state));
  if (listing_has(listing, "key-check")) return {};
  std::string sealed = TRY(seal_space_item(key, "key-check", key_check_text));
  TRY(put_space_item(state, "key-check", sealed));
  return {};
}

State& state_of(app::AppState& state) { return state.space_area.get(); }

void follow_session(app::AppState& state) {
  auto& events = server::session_events(state);
  events.subscribe<server::SignedIn>([](app::AppState& s, const server::SignedIn&) {
    // With no projects there is nothing to back up, so the job is woken only when the
    // configuration has some.
    if (!s.config.lock()->teams.empty()) state_of(s).space_job_wake = true;
  });
  events.subscribe<server::SignedOut>([](app::AppState& s, const server::SignedOut&) {
    (void)s.secrets.set("space-key", "");  // the next sign-in asks the server for its key again
    std::error_code ec;
    // Cleared before the file is removed: a text left in memory would count as an answer and be
    // written to disk again at the next question.
    state_of(s).kept_marker_unwritten.lock()->reset();
    fs::remove(s.data_dir / "space-key-kept", ec);
    // The unwritten copy in memory has to go as well, or the next save would build on the old
    // account's records.
    state_of(s).space_file.forget(s.data_dir / "space.json");
    fs::remove(s.data_dir / "space.json", ec);
  });
}

}  // namespace molvane::space

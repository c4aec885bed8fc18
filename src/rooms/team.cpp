/*
 * Talks to the team room server and turns room data into the sealed text that travels through it.
 * room_call sends a request under either the room's key or the account's token and reduces the
 * answer to JSON or a message for the owner. room_key and person_secret read the secrets from the
 * store and check their form before use. seal_room_state and open_room_text are two halves of one
 * format, AES-256-GCM written as unpadded base64url, so a change to one has to be made in the
 * other. person_link puts the address, the ids and a person's key together into the invitation.
 */
#include "rooms/team.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "providers/openrouter.hpp"
#include "server/fields.hpp"
#include "server/road.hpp"

namespace molvane::rooms {

using server::field;
using server::text_field;

namespace {

constexpr std::string_view built_in_team_base = "https://team.molvane.app";
constexpr int64_t room_call_limit_ms = 30'000;
// 8 MiB; room_call treats an answer cut off at this limit as a failure.
constexpr size_t room_answer_limit_bytes = 8u << 20;
// A character's position is its six-bit value, so the order matters: "-" is 62 and "_" is 63,
// where standard base64 has "+" and "/".
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t nonce_bytes = 12;
constexpr size_t tag_bytes = 16;

bool id_of_length(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (url_alphabet.find(c) == std::string_view::npos) return false;
  return true;
}

// Frees the cipher context on every return, the failing ones included.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The server's word ends up in a one-line notice of the project's log.
std::string error_word(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return cut_chars(text, 200);
}

std::string key_missing_text() { return tr("ไม่พบกุญแจของห้องนี้ในเครื่อง", "This room's key is not on this machine"); }

}  // namespace

// Only a test copy can point elsewhere. An address that is not allowed gives an empty text instead
// of the built-in one; room_call then finds no http scheme and sends nothing.
std::string team_base_url(const app::AppState& state) {
  if (!facts_of(state).run_mode.test_copy()) return std::string(built_in_team_base);
  const std::optional<std::string>& given = facts_of(state).run_mode.team_url;
  if (!given || !is_valid_utf8(*given)) return std::string(built_in_team_base);
  std::string v = *given;
  while (v.ends_with('/')) v.pop_back();
  // The room key and the account token go wherever this points.
  return providers::allowed_override(v) ? v : "";
}

bool is_room_id(std::string_view text) { return id_of_length(text, 32); }
bool is_person_id(std::string_view text) { return id_of_length(text, 16); }

std::string path_segment(std::string_view text) { return percent_encode(text); }

Result<Json> room_call(app::AppState& state, std::string_view method, std::string_view path,
                       const std::optional<std::string>& room_key, const std::optional<Json>& body) {
  // Needed even when a room key is given: without an account client the call ends here, before
  // anything is sent.
  server::AccountClient client = TRY(server::account_client(state));
  HttpRequest req;
  req.method = std::string(method);
  req.url = team_base_url(state) + std::string(path);
  req.timeout_ms = room_call_limit_ms;
  req.max_body_bytes = room_answer_limit_bytes;
  req.redirects = HttpRequest::Redirects::none;
  // The room's key takes the place of the account token; the two are never sent together.
  req.headers = {{"Authorization", room_key ? "Owner " + *room_key : "Bearer " + client.token},
                 {"User-Agent", server::user_agent()}};
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = dump_compact(*body);
  }
  if (!req.url.starts_with("http://") && !req.url.starts_with("https://")) return fail(server::unreachable_text());
  req.stop = workers_of(state).stop_token();
  auto answer = facts_of(state).http->send(req);
  if (!answer) return fail(server::unreachable_text());
  const auto unexpected = [&](std::string_view error) {
    return fail(tr("ห้องของทีมตอบผิดปกติ", "The team room answered unexpectedly") + " (" + std::to_string(answer->status) +
                " " + std::string(error) + ")");
  };
  // Half an answer is no answer, and a redirect not followed means the request was not served.
  if (answer->truncated || (answer->status >= 300 && answer->status < 400) || answer->status < 200)
    return unexpected("");
  // A body that is not JSON leaves null. With a 2xx status that still counts as success, so
  // callers must be ready for a null document.
  Json doc = nullptr;
  if (auto parsed = parse_json(answer->body)) doc = std::move(*parsed);
  if (answer->status < 300) return doc;
  // Two of the server's error words get a message telling the owner what to do; the others are
  // shown with the status number.
  const std::string error = error_word(text_field(doc, "error"));
  if (error == "not-owner")
    return fail(tr("ห้องนี้ไม่รับเครื่องนี้แล้ว: หยุดแชร์แล้วเริ่มใหม่",
                   "The room no longer knows this machine: stop sharing and start again"));
  if (error == "sign-in") return fail(tr("ต้องเข้าสู่ระบบบัญชี Molvane ก่อน", "Sign in to your Molvane account first"));
  return unexpected(error);
}

// A malformed room id, a missing key and an unusable key all give the same message.
Result<std::string> room_key(app::AppState& state, std::string_view room) {
  if (!is_room_id(room)) return fail(key_missing_text());
  auto key = facts_of(state).secrets.get("team-owner:" + std::string(room));
  if (!key || key->empty()) return fail(key_missing_text());
  // It travels in a header: a line break there would add headers of the server's choosing.
  for (unsigned char c : *key)
    if (c < 0x20 || c == 0x7f) return fail(key_missing_text());
  return *key;
}

std::string person_secret_name(std::string_view room, std::string_view person) {
  return "team-person:" + std::string(room) + ":" + std::string(person);
}

// Ids are checked before they become part of the secret's name. Their alphabet has no colon, so
// room and person cannot run into each other there.
std::optional<PersonSecret> person_secret(app::AppState& state, std::string_view room, std::string_view person) {
  if (!is_room_id(room) || !is_person_id(person)) return std::nullopt;
  auto text = facts_of(state).secrets.get(person_secret_name(room, person));
  if (!text) return std::nullopt;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& key = field(*doc, "key");
  const Json& secret = field(*doc, "secret");
  if (!key.is_string() || !secret.is_string()) return std::nullopt;
  auto bytes = from_base64url(key.get<std::string>());
  // AES-256 takes a key of exactly 32 bytes, so another length is refused before the copy into the
  // array.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PersonSecret out;
  out.secret = secret.get<std::string>();
  std::copy(bytes->begin(), bytes->end(), out.key.begin());
  return out;
}

// The bytes FB FF are "+/8=" in standard base64 and become "-_8" here.
std::string base64url(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (text.ends_with('=')) text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::optional<std::string> from_base64url(std::string_view text) {
  // One character left over holds six bits, too few for a byte. Padding is refused as well, as "="
  // is not in the alphabet.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const size_t value = url_alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    // At most six bits wait from the characters before, so twelve are in use after this step and
    // the mask cuts off only bits already written out. In "-_8", the second character completes FB
    // and leaves four bits; the third completes FF and leaves two.
    buffer = ((buffer << 6) | static_cast<uint32_t>(value)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, so that each byte string has one spelling: "-_8" passes,
  // while "-_9" leaves 01 and is refused.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The result is nonce, ciphertext and tag in one piece, as base64url. 100 bytes of text become 128
// bytes and then 171 characters. The associated text is covered by the tag but not included, so
// the opener must supply the same one.
Result<std::string> seal_room_state(const PersonKey& key, std::string_view associated, std::string_view plaintext) {
  // Drawn anew for each call: GCM loses its protection when a nonce is used twice under one key.
  const std::string nonce = random_bytes(nonce_bytes);
  if (nonce.size() != nonce_bytes) return fail("random");
  // OpenSSL takes lengths as int, so larger ones are refused before the casts below.
  if (plaintext.size() > static_cast<size_t>(INT32_MAX) - 64 || associated.size() > static_cast<size_t>(INT32_MAX))
    return fail("seal");
  std::string out = nonce;
  out.resize(nonce_bytes + plaintext.size() + tag_bytes);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + nonce_bytes;
  Cipher ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int last = 0;
  // The order is OpenSSL's: cipher, nonce length, key and nonce, associated data, text, and the
  // tag only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_bytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(associated), static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &n, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_bytes, cipher + plaintext.size()) != 1)
    return fail("seal");
  return base64url(out);
}

std::optional<std::string> open_room_text(const PersonKey& key, std::string_view associated, std::string_view sealed) {
  auto bytes = from_base64url(sealed);
  // 28 bytes, nonce and tag alone, is the shortest input and stands for an empty text. The check
  // also keeps the subtraction below from wrapping.
  if (!bytes || bytes->size() < nonce_bytes + tag_bytes) return std::nullopt;
  const size_t n = bytes->size() - nonce_bytes - tag_bytes;
  if (associated.size() > static_cast<size_t>(INT32_MAX) || n > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  std::string plain(n, '\0');
  std::string tag = bytes->substr(nonce_bytes + n);
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag has to be set before the final step, which compares it. A wrong key, other associated
  // data or a changed byte shows only there.
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_bytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(*bytes)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(associated), static_cast<int>(associated.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes_of(*bytes) + nonce_bytes,
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_bytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!opened) {
    // What came out before the tag check failed is not the sender's.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

// Person, secret and key stand after the "#", a part that browsers do not send to the server when
// they open the link.
std::string person_link(const app::AppState& state, std::string_view room, std::string_view person,
                        std::string_view secret, const PersonKey& key) {
  return team_base_url(state) + "/j/" + std::string(room) + "#" + std::string(person) + "." + std::string(secret) +
         "." + base64url(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Drops only the record of the state last sent; the cursors stay, so the room's commands are not
// fetched again.
void forget_published_state(RoomSync& sync, std::string_view team) {
  if (auto it = sync.published.find(std::string(team)); it != sync.published.end()) sync.published.erase(it);
}

}  // namespace molvane::rooms

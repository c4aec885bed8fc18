/*
 * Seals a text into one self-contained blob with AES-256-GCM and opens it again. A blob is the
 * 4-byte magic, the 12-byte nonce, the ciphertext and the 16-byte tag, in that order, and both
 * directions must agree on it. The purpose is authenticated but not stored, so a blob opens only
 * with the key and the purpose it was sealed with.
 */
#include "server/relay.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace molvane::server {

namespace {

constexpr std::string_view magic = "MVR1";
constexpr size_t nonce_bytes = 12;
constexpr size_t tag_bytes = 16;
// 4 + 12 + 16 = 32 bytes: a text of 5 bytes gives a blob of 37, an empty one a blob of 32.
constexpr size_t overhead = magic.size() + nonce_bytes + tag_bytes;

// Frees the context on every way out, the early failure returns included.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// getrandom may give fewer bytes than asked or be interrupted by a signal, so it is repeated from
// where it stopped.
bool fill_from_getrandom(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool fill_from_urandom(uint8_t* out, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // Leaves the loop instead of returning, so the descriptor is still closed; the count at the
    // end then reports the shortfall.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return got == n;
}

// The total ciphertext length must fit OpenSSL's int lengths.
bool fits(std::string_view s) { return s.size() <= static_cast<size_t>(INT_MAX); }

}  // namespace

// A nonce must not be used twice with the same key, as GCM loses its protection then; seal_blob
// draws a random one for each call.
Result<std::string> seal_blob_with_nonce(const BlobKey& key, std::string_view purpose, std::string_view plaintext,
                                         const BlobNonce& nonce) {
  // The last test keeps the whole blob within INT_MAX, which open_blob demands of it.
  if (!fits(plaintext) || !fits(purpose) || plaintext.size() > static_cast<size_t>(INT_MAX) - overhead)
    return fail("seal");
  std::string out;
  out.resize(plaintext.size() + overhead);
  out.replace(0, magic.size(), magic);
  std::copy(nonce.begin(), nonce.end(), out.begin() + static_cast<std::ptrdiff_t>(magic.size()));
  auto* body = reinterpret_cast<unsigned char*>(out.data()) + magic.size() + nonce_bytes;
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The order matters: the nonce length is set before key and nonce are loaded, the purpose goes
  // in without an output buffer as associated data before the text, and the tag exists only after
  // the final step. GCM ciphertext is as long as its text, so the tag goes at body +
  // plaintext.size().
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_bytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!purpose.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(purpose), static_cast<int>(purpose.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), body, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_bytes), body + plaintext.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail("seal");
  }
  return out;
}

Result<std::string> seal_blob(const BlobKey& key, std::string_view purpose, std::string_view plaintext) {
  BlobNonce nonce{};
  // The device is read only when getrandom fails, and it fills the nonce from the start.
  if (!fill_from_getrandom(nonce.data(), nonce.size()) && !fill_from_urandom(nonce.data(), nonce.size()))
    return fail("random");
  return seal_blob_with_nonce(key, purpose, plaintext, nonce);
}

std::optional<std::string> open_blob(const BlobKey& key, std::string_view purpose, std::string_view blob) {
  // The length test comes first because the subtractions below would wrap on a blob shorter than
  // 32 bytes.
  if (blob.size() < overhead || !blob.starts_with(magic) || !fits(blob) || !fits(purpose)) return std::nullopt;
  const auto* nonce = bytes(blob) + magic.size();
  // A blob of 37 bytes leaves 37 - 32 = 5 bytes of ciphertext, starting at offset 16.
  std::string_view cipher = blob.substr(magic.size() + nonce_bytes, blob.size() - overhead);
  std::string tag(blob.substr(blob.size() - tag_bytes));
  std::string plain(cipher.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // EVP_DecryptFinal_ex compares the tags in constant time.
  bool good = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_bytes), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
              (purpose.empty() ||
               EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(purpose), static_cast<int>(purpose.size())) == 1) &&
              (cipher.empty() ||
               EVP_DecryptUpdate(ctx.get(), out, &len, bytes(cipher), static_cast<int>(cipher.size())) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_bytes), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + cipher.size(), &tail) == 1;
  // By now the buffer may hold decrypted text whose tag did not match, so it is wiped and not
  // returned. A wrong key, another purpose and a changed blob all give the same empty result.
  if (!good) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace molvane::server

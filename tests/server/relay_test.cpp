// The sealed relay format: its layout, every way a blob refuses to open, a fixed vector and an
// outside sealer and opener (python3 with the cryptography package).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/files.hpp"
#include "server/relay.hpp"
#include "support/app_fixture.hpp"

using namespace molvane;
using server::BlobKey;

namespace {

// A fixed key, so the stored vectors can be compared byte for byte. Values wrap at 256: byte 0 is
// 5, byte 1 is 42, and byte 7 is 264 - 256 = 8.
BlobKey counting() {
  BlobKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 37 + 5);
  return k;
}

// Reads two digits at a time, so "4d" becomes 'M'. An odd last digit is ignored, and a pair that
// does not start with a hex digit makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The length is passed explicitly because the key is raw bytes with no terminator.
std::string bytes_of(const BlobKey& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

TEST(RelayBlob, SealsToTheLayoutAndOpensBack) {
  const BlobKey key = counting();
  for (std::string plain : {std::string(), std::string("x"), std::string(1000, '\0') + "tail"}) {
    auto a = server::seal_blob(key, "state", plain);
    auto b = server::seal_blob(key, "state", plain);
    ASSERT_TRUE(a && b);
    // The 32 extra bytes are the 4-byte marker, a 12-byte nonce and a 16-byte tag, so the
    // 1004-byte text seals to 1036.
    EXPECT_EQ(a->size(), plain.size() + 32);
    EXPECT_EQ(a->substr(0, 4), "MVR1");
    // Each seal needs a fresh nonce: AES-GCM loses its protection when one key uses a nonce twice.
    EXPECT_NE(a->substr(4, 12), b->substr(4, 12));
    EXPECT_EQ(server::open_blob(key, "state", *a), plain);
    EXPECT_EQ(server::open_blob(key, "state", *b), plain);
  }
}

TEST(RelayBlob, GivesNothingForAnyChangeOrAnotherKeyOrWord) {
  const BlobKey key = counting();
  auto sealed = server::seal_blob(key, "command", "pause the team");
  ASSERT_TRUE(sealed);
  // Flips one bit in each of the 46 bytes in turn (14 of text and 32 around it), so marker, nonce,
  // ciphertext and tag are all covered.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string changed = *sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(server::open_blob(key, "command", changed)) << "byte " << i;
  }
  BlobKey other = key;
  other[31] ^= 0x80;
  EXPECT_FALSE(server::open_blob(other, "command", *sealed));
  // The purpose word is authenticated with the text, so a blob sealed as a command does not open
  // as state.
  EXPECT_FALSE(server::open_blob(key, "state", *sealed));
  EXPECT_FALSE(server::open_blob(key, "command", sealed->substr(0, sealed->size() - 1)));
  EXPECT_FALSE(server::open_blob(key, "command", std::string(31, 'M')));
  // 4 + 27 = 31 bytes, one short of the smallest blob. The marker is right this time, so it is not
  // what causes the refusal.
  EXPECT_FALSE(server::open_blob(key, "command", "MVR1" + std::string(27, '\0')));
  // Even with no ciphertext at all, the tag still ties the blob to its purpose.
  auto empty = server::seal_blob(key, "state", "");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(server::open_blob(key, "command", *empty));
}

// Computed with python3-cryptography's AESGCM for this key and nonce.
TEST(RelayBlob, MatchesAFixedVector) {
  const server::BlobNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    const char* purpose;
    std::string plain;
    const char* hex;
  } cases[] = {
      {"state", R"({"v":1,"projects":[]})",
       "4d5652310102030405060708090a0b0c59ba60ec1d66e8471c4cd4cbdbb1294953a88a4773a3b8770f253544e81e0f43d1e2552c97"},
      {"command", "", "4d5652310102030405060708090a0b0c4a63b5f0f690fbda0b0c6c05bcc9e433"},
  };
  for (const auto& c : cases) {
    // Passing the nonce in makes the output repeatable; seal_blob picks a new one on each call.
    auto sealed = server::seal_blob_with_nonce(counting(), c.purpose, c.plain, nonce);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, unhex(c.hex)) << c.purpose;
    EXPECT_EQ(server::open_blob(counting(), c.purpose, unhex(c.hex)), c.plain);
  }
}

TEST(RelayBlob, AgreesWithAnIndependentImplementation) {
  // Tries the import first, so a machine without the package skips the test instead of failing it.
  if (std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-cryptography is not installed (scripts/setup installs it)";
  const auto dir = app::testing::make_temp_dir("molvane-relay-seal");
  const BlobKey key = counting();
  const std::string content = "sealed state \xe0\xb8\x81 for the phone";
  auto sealed = server::seal_blob(key, "progress", content);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(write_file_atomic(dir / "key", bytes_of(key)));
  ASSERT_TRUE(write_file_atomic(dir / "ours", *sealed));
  // Works in both directions: it opens our blob with "progress" as the associated data, then seals
  // one of its own for "command". A failed assert or decrypt raises an exception, which ends
  // python with a non-zero status and fails the check on the run.
  const std::string script = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
d = sys.argv[1]
key = open(d + '/key', 'rb').read()
ours = open(d + '/ours', 'rb').read()
assert ours[:4] == b'MVR1'
open(d + '/opened', 'wb').write(AESGCM(key).decrypt(ours[4:16], ours[16:], b'progress'))
nonce = os.urandom(12)
open(d + '/theirs', 'wb').write(b'MVR1' + nonce + AESGCM(key).encrypt(nonce, b'{"id":"c1"}', b'command'))
)";
  ASSERT_TRUE(write_file_atomic(dir / "check.py", script));
  ASSERT_EQ(std::system(("python3 '" + (dir / "check.py").string() + "' '" + dir.string() + "'").c_str()), 0);
  EXPECT_EQ(read_file(dir / "opened"), content);
  auto theirs = read_file(dir / "theirs");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(server::open_blob(key, "command", *theirs), "{\"id\":\"c1\"}");
  EXPECT_FALSE(server::open_blob(key, "state", *theirs));
  std::error_code ec;
  // The error_code form does not throw on a filesystem error, so a failed cleanup does not fail
  // the test.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

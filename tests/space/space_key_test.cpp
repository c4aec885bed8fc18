// The space key's code for people, the sealed item format against an outside opener and the RFC
// 8439 vector, and the names an item may have.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "space/space.hpp"
#include "support/app_fixture.hpp"

using namespace molvane;
using space::SpaceKey;

namespace {

// A key whose bytes are all the same. The tests use 0 and 255, where every bit is clear or set, so
// the expected text can be worked out by hand.
SpaceKey filled(uint8_t value) {
  SpaceKey k;
  k.fill(value);
  return k;
}

// A key whose 32 bytes all differ, so a swapped, dropped or repeated byte shows up in a
// comparison. The cast wraps modulo 256: index 7 gives 264, stored as 8.
SpaceKey counting() {
  SpaceKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 37 + 5);
  return k;
}

// Turns each pair of hex digits into one byte, so "07" becomes the byte 7. A single digit left at
// the end is ignored, and stoi throws on a pair that does not start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string bytes_of(const SpaceKey& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

TEST(SpaceKeyCode, WritesTheKeyInGroupsOfFour) {
  EXPECT_EQ(space::format_key_code(filled(0)), "MQK-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
  // 256 bits in groups of five fill 51 characters and leave one bit over. That bit is padded with
  // four zeros to 10000, value 16, so the last character is S while the others are 9, value 31.
  EXPECT_EQ(space::format_key_code(filled(255)),
            "MQK-9999-9999-9999-9999-9999-9999-9999-9999-9999-9999-9999-9999-999S");
  // Four characters of prefix with its dash, 52 of code and 12 dashes between the 13 groups make
  // 68.
  EXPECT_EQ(space::format_key_code(counting()).size(), 68u);
}

TEST(SpaceKeyCode, ReadsTheFormsPeopleType) {
  const SpaceKey key = counting();
  const std::string code = space::format_key_code(key);
  // This key's first five bits are zero, so its code starts with A and the bare form cannot be
  // taken for one with a prefix.
  std::string bare;  // without prefix and dashes
  for (char c : code.substr(4))
    if (c != '-') bare += c;
  std::string spaced = code;
  for (char& c : spaced) c = c == '-' ? ' ' : c;
  const std::string lower = ascii_lower(code);
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {code, true},
      {lower, true},
      {"  " + spaced + "\n", true},
      {bare, true},
      {ascii_lower(bare), true},
      {"MQKMQK-" + code.substr(4), true},
      {"mqk" + bare, true},
      {"MqK-" + code.substr(4), false},  // a mixed prefix stays as three more characters
      {bare.substr(0, 51), false},       // 51 characters
      {bare + "A", false},               // 53
      {"0" + bare.substr(1), false},     // outside the alphabet
      {"I" + bare.substr(1), false},
      {"", false},
      {"xyz", false},
  };
  for (const auto& c : cases) {
    auto parsed = space::parse_key_code(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
    // The check on parsed keeps a wrongly refused text from being dereferenced; the expectation
    // above has already reported it.
    if (c.accepted && parsed) EXPECT_EQ(*parsed, key) << c.text;
  }
}

TEST(SpaceKeyCode, ACodeStartingWithTheLettersOfThePrefixNeedsThePrefix) {
  // A key whose code begins "MQK": without the prefix those letters go as one.
  auto code = space::parse_key_code("MQK-MQKA" + std::string(48, 'A'));
  // The dash after the first MQK ends the prefix, so the second MQK counts as key characters and
  // the code has its full 52.
  ASSERT_TRUE(code);
  const SpaceKey key = *code;
  const std::string text = space::format_key_code(key);
  ASSERT_TRUE(text.starts_with("MQK-MQKA-"));
  std::string bare;
  for (char c : text.substr(4))
    if (c != '-') bare += c;
  // The 52 bare characters lose their leading MQK as a prefix, which leaves 49, too few for a key.
  EXPECT_FALSE(space::parse_key_code(bare));
  EXPECT_FALSE(space::parse_key_code(text.substr(4)));  // the repetitions go whatever follows them
  EXPECT_EQ(space::parse_key_code(text), key);
  EXPECT_EQ(space::parse_key_code("MQK " + bare), key);
}

// The 52nd character carries one key bit and four padding bits. A is 00000 and B is 00001, so they
// differ only in padding and read as the same key, which is written back with A.
TEST(SpaceKeyCode, TheLastCharactersLowBitsDoNotCount) {
  const std::string base = std::string(51, 'A');
  auto a = space::parse_key_code(base + "A");
  auto b = space::parse_key_code(base + "B");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(space::format_key_code(*b), space::format_key_code(filled(0)));
}

TEST(SpaceKeyText, Base64urlIsStrict) {
  const SpaceKey key = filled(255);
  const std::string text = space::key_base64url(key);
  // 43 characters hold 258 bits, two more than the key needs. Those two must be zero, so each key
  // has exactly one accepted text.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(space::key_from_base64url(text), key);
  std::string loose = text;
  loose.back() = '_';  // the two leftover bits set
  for (const std::string& bad : {text + "=", text.substr(0, 42), text + "A", loose, std::string(42, 'A') + "+"})
    EXPECT_FALSE(space::key_from_base64url(bad)) << bad;
}

TEST(SpaceItem, OpensTheRfc8439AeadVector) {
  // RFC 8439 section 2.8.2: the name stands where the vector's associated data is.
  const SpaceKey key = [] {
    SpaceKey k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x80 + i);
    return k;
  }();
  const std::string aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string nonce = unhex("070000004041424344454647");
  const std::string cipher = unhex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116");
  const std::string tag = unhex("1ae10b594f09e26a7e902ecbd0600691");
  // A sealed item is the four characters MVS1, a 12-byte nonce, the ciphertext and a 16-byte tag,
  // in that order.
  auto opened = space::open_space_item(key, aad, "MVS1" + nonce + cipher + tag);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened,
            "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
            "would be it.");
}

TEST(SpaceItem, EveryDamageGivesTheOneText) {
  // The error text is compared word for word in English below, so the language is set first.
  apply_lang("en");
  const SpaceKey key = counting();
  auto sealed = space::seal_space_item(key, "p-abc", "content");
  ASSERT_TRUE(sealed);
  // The 7 bytes of content grow by 4 of magic, 12 of nonce and 16 of tag, 39 in all.
  EXPECT_EQ(sealed->size(), 7u + 32u);
  EXPECT_TRUE(sealed->starts_with("MVS1"));
  auto empty = space::seal_space_item(key, "key-check", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 32u);
  EXPECT_EQ(space::open_space_item(key, "key-check", *empty), "");
  // Bytes 4 to 15 are the nonce. With ChaCha20-Poly1305 a nonce must not repeat under one key, or
  // the two ciphertexts reveal how their contents differ.
  EXPECT_NE(space::seal_space_item(key, "p-abc", "content")->substr(4, 12), sealed->substr(4, 12));  // fresh nonce

  std::string flipped = *sealed;
  // The ciphertext starts at byte 16, so this flips one bit of its fifth byte and leaves the
  // header and tag as they were.
  flipped[20] ^= 1;
  std::string bad_magic = *sealed;
  bad_magic[3] = '2';
  struct Case {
    SpaceKey key;
    std::string name;
    std::string bytes;
  } cases[] = {
      {filled(1), "p-abc", *sealed},         {key, "p-abd", *sealed},   {key, "p-abc", flipped},
      {key, "p-abc", sealed->substr(0, 38)}, {key, "p-abc", bad_magic}, {key, "p-abc", "MVS1"},
  };
  for (const auto& c : cases) {
    auto r = space::open_space_item(c.key, c.name, c.bytes);
    // Stops here if an item opened, because error() may only be read when there is no value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not decrypt: the key does not match this data, or the data is damaged");
  }
}

// An outside opener and sealer (python3 with the cryptography package) agree with the format.
TEST(SpaceItem, AgreesWithAnIndependentImplementation) {
  if (std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-cryptography is not installed (scripts/setup installs it)";
  const auto dir = app::testing::make_temp_dir("molvane-space-seal");
  const SpaceKey key = counting();
  const std::string content = "sealed text \xe0\xb8\x81 with a few bytes";
  // The name is bound in as associated data, so the script has to pass the same c-my-proj.s1.0 to
  // decrypt.
  auto sealed = space::seal_space_item(key, "c-my-proj.s1.0", content);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(write_file_atomic(dir / "key", bytes_of(key)));
  ASSERT_TRUE(write_file_atomic(dir / "ours", *sealed));
  ASSERT_TRUE(write_file_atomic(dir / "content", content));
  // The library's decrypt expects the tag at the end of the ciphertext, so everything from byte 16
  // goes in as one piece. A failed assert or decryption ends the script with a nonzero status,
  // which the check on system() catches.
  const std::string script = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
d = sys.argv[1]
key = open(d + '/key', 'rb').read()
ours = open(d + '/ours', 'rb').read()
assert ours[:4] == b'MVS1'
plain = ChaCha20Poly1305(key).decrypt(ours[4:16], ours[16:], b'c-my-proj.s1.0')
open(d + '/opened', 'wb').write(plain)
nonce = os.urandom(12)
theirs = b'MVS1' + nonce + ChaCha20Poly1305(key).encrypt(nonce, b'{"v":2}', b'p-x')
open(d + '/theirs', 'wb').write(theirs)
)";
  ASSERT_TRUE(write_file_atomic(dir / "check.py", script));
  ASSERT_EQ(std::system(("python3 '" + (dir / "check.py").string() + "' '" + dir.string() + "'").c_str()), 0);
  EXPECT_EQ(read_file(dir / "opened"), content);
  auto theirs = read_file(dir / "theirs");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(space::open_space_item(key, "p-x", *theirs), "{\"v\":2}");
  std::error_code ec;
  // With an error code passed in, a failed clean-up does not throw and so cannot fail the test.
  std::filesystem::remove_all(dir, ec);
}

TEST(SpaceItemName, OnlyPlainNamesReachAPath) {
  for (const char* good : {"key-check", "p-abc", "c-my-proj.s1.12", "p-abc.1"})
    EXPECT_TRUE(space::is_space_item_name(good)) << good;
  for (const char* bad : {"", "..", ".", "../me", "p-a/b", "p-A", "p-a?x", "p-a#b", "p a", "p-%2e", "Key-check", "p-ก"})
    EXPECT_FALSE(space::is_space_item_name(bad)) << bad;
}

TEST(SpaceSlug, KeepsLettersAndDigits) {
  struct Case {
    const char* id;
    std::string slug;
  } cases[] = {
      {"My_Proj.2", "my-proj-2"},
      {"abc", "abc"},
      {"ÄB c", "-b-c"},
      {"a--b", "a--b"},
  };
  // The two UTF-8 bytes of Ä become a single dash, while dashes already in the id stay as they
  // are, even in a row.
  for (const auto& c : cases) EXPECT_EQ(space::space_slug(c.id), c.slug) << c.id;
  EXPECT_EQ(space::space_slug(std::string(70, 'x')).size(), 60u);
  EXPECT_EQ(space::space_item_name(space::CopyKind::project, "A"), "p-a");
  EXPECT_EQ(space::space_item_name(space::CopyKind::code, "A"), "c-a");
}

}  // namespace

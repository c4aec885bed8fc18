#pragma once
// The sealed format in which the desk hands data to the maker's servers for the owner's phone or a
// link's holder: "MVR1", a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag, with a
// purpose word as associated data so a blob made for one use never opens as another.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace molvane::server {

using BlobKey = std::array<uint8_t, 32>;
using BlobNonce = std::array<uint8_t, 12>;

// The blob (plaintext length + 32 bytes), or "random" (no random bytes to be had) or "seal".
Result<std::string> seal_blob(const BlobKey& key, std::string_view purpose, std::string_view plaintext);
// The same with a given nonce, for fixed vectors; a nonce must never be used twice under one key.
Result<std::string> seal_blob_with_nonce(const BlobKey& key, std::string_view purpose, std::string_view plaintext,
                                         const BlobNonce& nonce);
// The plaintext, or nothing for a short blob, another magic, key or purpose, or any altered byte.
std::optional<std::string> open_blob(const BlobKey& key, std::string_view purpose, std::string_view blob);

}  // namespace molvane::server

#pragma once
// Random values, digests and encodings, all through OpenSSL.
#include <string>
#include <string_view>
#include <vector>

namespace molvane {

std::string random_bytes(size_t n);
// `n_bytes` random bytes as lower-case hexadecimal (2 * n_bytes digits).
std::string random_hex(size_t n_bytes);
// A random version-4 UUID in its 36-character text form.
std::string random_uuid();

std::string to_hex(std::string_view bytes);
std::string sha256(std::string_view data);  // raw 32 bytes
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
std::string base64_encode(std::string_view bytes);
// Standard alphabet; padding optional. Empty optional-like: returns false on bad input.
bool base64_decode(std::string_view text, std::string& out);
// Compares two texts in time that does not depend on where they differ.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace molvane

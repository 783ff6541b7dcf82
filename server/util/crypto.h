#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrello::server::crypto {

// Cryptographically strong random bytes; throws when the generator fails.
std::string randomBytes(std::size_t count);
std::string toHex(std::string_view bytes);
// A fresh random token: 32 bytes, hex encoded.
std::string newToken();
// Six decimal digits, uniformly drawn.
std::string newNumericCode();
// Random version-4 UUID in its usual text form.
std::string newUuid();

std::string sha256Hex(std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);
// Compares without an early exit, so timing says nothing about where texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Strict standard Base64 (padding optional); nullopt on any foreign character.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tavrello::server::crypto

/*
 * Helpers over OpenSSL for random values, hashes, MACs, comparison and Base64 decoding. Tokens,
 * codes and UUIDs all draw their bytes from randomBytes, and every digest and token is returned as
 * lowercase hex through toHex. A failing OpenSSL call surfaces as std::runtime_error.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace tavrello::server::crypto {

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of 0 skips RAND_bytes and returns an empty string; RAND_bytes takes an int, hence the
  // cast.
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("random generator failed");
  }
  return out;
}

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xa5 becomes "a5".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string newToken() { return toHex(randomBytes(32)); }

std::string newNumericCode() {
  // Rejection sampling keeps every code equally likely.
  for (;;) {
    std::string raw = randomBytes(4);
    std::uint32_t v = 0;
    for (unsigned char c : raw) v = (v << 8) | c;
    // 2^32 is 4294967296, so 4294000000 is the largest multiple of a million below it; drawing
    // again above it leaves each of the million remainders equally many sources.
    constexpr std::uint32_t bound = 4294000000u;  // a multiple of 1'000'000
    if (v >= bound) continue;
    std::string code = std::to_string(v % 1000000);
    // Left-pads with zeros: v = 123 gives "000123".
    return std::string(6 - code.size(), '0') + code;
  }
}

std::string newUuid() {
  std::string b = randomBytes(16);
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, the version-4
  // variant.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = toHex(b);
  // Splits the 32 hex digits into groups of 8-4-4-4-12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  return toHex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len)) {
    throw std::runtime_error("hmac failed");
  }
  return toHex(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared first; only equal-length inputs reach CRYPTO_memcmp.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Any number of '=' is stripped; a leftover length of 1 mod 4 carries only 6 bits, too few for a
  // byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Six bits enter per character and a byte leaves once 8 are pending: "TQ" gives 12 bits, and
      // (acc >> 4) & 0xff is 0x4d, "M"; the last 4 bits are dropped.
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace tavrello::server::crypto

/*
 * Answers the WebSocket opening handshake and checks client frames. upgradeResponse vets the
 * parsed request field by field and reports through `accepted` which of two answers it returns: a
 * 101 carrying acceptKey's hash of the client key, or a plain-text refusal that closes the
 * connection. writeHeader encodes outgoing headers, and validUtf8 and validCloseCode judge
 * payloads. FrameParser::header vets one client header, and unmask removes the client's mask.
 */
#include "net/ws_protocol.h"

#include <openssl/evp.h>

#include "util/crypto.h"

namespace tavrello::server::ws {

std::optional<std::string> acceptKey(std::string_view clientKey) {
  auto nonce = crypto::base64Decode(clientKey);
  // A key passes only if it is 24 characters that decode to exactly 16 bytes, which is the padded
  // base64 form of 16 bytes.
  if (clientKey.size() != 24 || !nonce || nonce->size() != 16) return std::nullopt;
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(clientKey);
  input += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // SHA-1 over the key text as sent, not its decoded bytes, with the fixed suffix appended;
  // digestLength becomes 20.
  if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1) return std::nullopt;
  unsigned char encoded[64];
  // 20 bytes encode to 28 characters plus a NUL that n does not count, so 64 bytes suffice.
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

std::string upgradeResponse(const UpgradeRequest& req, bool& accepted) {
  accepted = false;
  // `extra` must end with its own CRLF; Content-Length follows the body, e.g. 7 for "no Host".
  auto refuse = [](std::string_view status, std::string_view body, std::string_view extra = {}) {
    std::string r = "HTTP/1.1 ";
    r += status;
    r += "\r\nServer: tavrello-server\r\nConnection: close\r\nContent-Type: text/plain\r\n";
    r += extra;
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return r;
  };
  if (req.httpVersion != 11) return refuse("400 Bad Request", "bad HTTP version");
  if (!req.hasHost) return refuse("400 Bad Request", "no Host");
  if (!req.key) return refuse("400 Bad Request", "no Sec-WebSocket-Key");
  auto accept = acceptKey(*req.key);
  if (!accept) return refuse("400 Bad Request", "bad Sec-WebSocket-Key");
  if (!req.version) return refuse("400 Bad Request", "no Sec-WebSocket-Version");
  if (*req.version != "13") {
    return refuse("426 Upgrade Required", "bad Sec-WebSocket-Version", "Sec-WebSocket-Version: 13\r\n");
  }
  accepted = true;
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: " +
         *accept + "\r\nServer: tavrello-server\r\n\r\n";
}

// Byte 0 always has FIN set and byte 1 never the mask bit. A length of 300 gives 126, 0x01, 0x2C
// (4 bytes), and 70000 gives 127 followed by eight big-endian bytes (10 bytes).
std::size_t writeHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length) {
  out[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return 10;
}

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII, the common case, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word = 0;
      for (int k = 0; k < 8; ++k) word |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Narrowed per lead byte, so E0 80 80 (overlong), ED A0 80 (surrogate) and F4 90 80 80 (past
    // U+10FFFF) fail at the second byte.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

bool validCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  // 1004-1006 and 1015 are reserved and never sent in a frame.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

FrameParser::Step FrameParser::header(std::string_view in, std::size_t maxMessage, Frame& f,
                                      std::uint16_t& code) const {
  // Preset so that every Fail below reports a protocol error unless it is changed to kTooBig; it
  // is cleared only on Ok.
  code = kProtocolError;
  if (in.size() < 2) return Step::NeedMore;
  const auto b0 = static_cast<std::uint8_t>(in[0]);
  const auto b1 = static_cast<std::uint8_t>(in[1]);
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0F;
  // No extension is negotiated, so no reserved bit may be set; clients must mask.
  if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) return Step::Fail;
  const bool inMessage = pending_ && pending_->inMessage;
  switch (f.opcode) {
    case kContinuation:
      if (!inMessage) return Step::Fail;
      break;
    case kText:
    case kBinary:
      if (inMessage) return Step::Fail;
      break;
    case kClose:
    case kPing:
    case kPong:
      // Control frames must be final and use the 7-bit length, at most 125, so the extended-length
      // forms fail here too.
      if (!f.fin || (b1 & 0x7F) > 125) return Step::Fail;
      break;
    default:
      return Step::Fail;
  }
  const std::uint8_t len7 = b1 & 0x7F;
  const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  // This includes the 4-byte mask key: len7 126 gives 2 + 2 + 4 = 8 bytes.
  f.headerBytes = 2 + extra + 4;
  if (in.size() < f.headerBytes) return Step::NeedMore;
  if (len7 < 126) {
    f.length = len7;
  } else {
    f.length = 0;
    for (std::size_t i = 0; i < extra; ++i) f.length = (f.length << 8) | static_cast<std::uint8_t>(in[2 + i]);
    // Lengths must use the shortest form.
    if (len7 == 126 && f.length < 126) return Step::Fail;
    // A 64-bit length must exceed 0xFFFF and leave its top bit clear.
    if (len7 == 127 && (f.length <= 0xFFFF || (f.length >> 63) != 0)) return Step::Fail;
  }
  for (int i = 0; i < 4; ++i) f.mask[i] = static_cast<std::uint8_t>(in[2 + extra + i]);
  // Only data frames count toward maxMessage, together with earlier fragments: 600 bytes buffered
  // plus a 500-byte fragment against a limit of 1000 fails.
  if (!(f.opcode & 0x8)) {
    const std::size_t sofar = inMessage ? pending_->message.size() : 0;
    // Refused as soon as the length is known: nothing of an oversized message is buffered.
    if (f.length > maxMessage || sofar + f.length > maxMessage) {
      code = kTooBig;
      return Step::Fail;
    }
  }
  code = 0;
  return Step::Ok;
}

void FrameParser::unmask(char* data, std::size_t n, const std::uint8_t mask[4]) {
  // The key repeats every four bytes from the start of `data`, so each frame's payload must be
  // unmasked from its own first byte.
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
}

}  // namespace tavrello::server::ws

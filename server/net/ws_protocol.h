#pragma once
// WebSocket framing, server side: the opening handshake's answer, frame headers and a parser of
// client frames that holds memory only while a frame or a fragmented message is incomplete.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrello::server::ws {

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close codes this server sends.
enum CloseCode : std::uint16_t {
  kNormal = 1000,
  kProtocolError = 1002,
  kBadData = 1007,
  kTooBig = 1009,
  kServiceRestart = 1012,
};

constexpr std::size_t kMaxHeaderBytes = 10;  // unmasked, as the server sends them

// Sec-WebSocket-Accept for a client's key; nullopt when the key is not the base64 of 16 bytes.
std::optional<std::string> acceptKey(std::string_view clientKey);

struct UpgradeRequest {
  unsigned httpVersion = 11;  // 11 for HTTP/1.1
  bool hasHost = false;
  std::optional<std::string_view> key;
  std::optional<std::string_view> version;
};

// The whole HTTP answer to an upgrade request; `accepted` says whether it switches protocols.
std::string upgradeResponse(const UpgradeRequest& req, bool& accepted);

// Writes a final, unmasked frame header for a payload of `length` bytes; returns its size.
std::size_t writeHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length);

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view s);

// Close codes a peer may send (a close frame with any other code is a protocol error).
bool validCloseCode(std::uint16_t code);

// Splits the bytes a client sent into control frames and whole messages.
class FrameParser {
 public:
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };

  // Feeds the next bytes read. `on(Kind, std::string&& payload)` is called for every message and
  // control frame completed, in order; it returns false to stop (the rest is ignored). Returns 0,
  // or the close code to fail the connection with. Messages longer than `maxMessage` fail it.
  template <class F>
  std::uint16_t feed(std::string_view bytes, std::size_t maxMessage, F&& on);

  // Nothing buffered: no partial frame, no fragmented message.
  bool idle() const { return !pending_; }

 private:
  struct Pending {
    std::string frame;    // bytes of a frame not yet complete
    std::string message;  // fragments of a message so far
    bool inMessage = false;
    bool binary = false;
  };
  struct Frame {
    std::uint8_t opcode = 0;
    bool fin = false;
    std::size_t headerBytes = 0;
    std::uint64_t length = 0;
    std::uint8_t mask[4] = {};
  };
  enum class Step { Ok, NeedMore, Fail };

  // Reads the header at the start of `in`; `code` is set when it fails.
  Step header(std::string_view in, std::size_t maxMessage, Frame& f, std::uint16_t& code) const;
  static void unmask(char* data, std::size_t n, const std::uint8_t mask[4]);

  // Allocated only while a frame or a message is incomplete: idle connections hold nothing here.
  std::unique_ptr<Pending> pending_;
};

template <class F>
std::uint16_t FrameParser::feed(std::string_view bytes, std::size_t maxMessage, F&& on) {
  // Bytes continuing a partial frame are parsed from the saved copy.
  std::string joined;
  std::string_view in = bytes;
  if (pending_ && !pending_->frame.empty()) {
    joined = std::move(pending_->frame);
    pending_->frame.clear();
    joined.append(bytes);
    in = joined;
  }
  while (!in.empty()) {
    Frame f;
    std::uint16_t code = 0;
    Step step = header(in, maxMessage, f, code);
    if (step == Step::Fail) return code;
    if (step == Step::NeedMore || in.size() - f.headerBytes < f.length) {
      if (!pending_) pending_ = std::make_unique<Pending>();
      pending_->frame.assign(in.data(), in.size());
      return 0;
    }
    const auto n = static_cast<std::size_t>(f.length);
    const char* payload = in.data() + f.headerBytes;
    in.remove_prefix(f.headerBytes + n);

    if (f.opcode & 0x8) {
      std::string data(payload, n);
      unmask(data.data(), n, f.mask);
      Kind kind = f.opcode == kPing ? Kind::Ping : f.opcode == kPong ? Kind::Pong : Kind::Close;
      if (kind == Kind::Close && !data.empty()) {
        if (data.size() < 2) return kProtocolError;
        auto closeCode = static_cast<std::uint16_t>((static_cast<std::uint8_t>(data[0]) << 8) |
                                                    static_cast<std::uint8_t>(data[1]));
        if (!validCloseCode(closeCode) || !validUtf8(std::string_view(data).substr(2))) return kProtocolError;
      }
      if (!on(kind, std::move(data))) return 0;
      continue;
    }

    // A data frame: a whole message, or one fragment of one.
    const bool single = f.fin && !(pending_ && pending_->inMessage);
    std::string message;
    bool binary = f.opcode == kBinary;
    if (single) {
      message.assign(payload, n);
      unmask(message.data(), n, f.mask);
    } else {
      if (!pending_) pending_ = std::make_unique<Pending>();
      auto& p = *pending_;
      if (!p.inMessage) {
        p.inMessage = true;
        p.binary = binary;
      }
      const std::size_t at = p.message.size();
      p.message.append(payload, n);
      unmask(p.message.data() + at, n, f.mask);
      if (!f.fin) continue;
      message = std::move(p.message);
      binary = p.binary;
      p.message.clear();
      p.inMessage = false;
    }
    if (!binary && !validUtf8(message)) return kBadData;
    if (pending_ && !pending_->inMessage && pending_->frame.empty()) pending_.reset();
    if (!on(binary ? Kind::Binary : Kind::Text, std::move(message))) return 0;
  }
  if (pending_ && !pending_->inMessage && pending_->frame.empty()) pending_.reset();
  return 0;
}

}  // namespace tavrello::server::ws

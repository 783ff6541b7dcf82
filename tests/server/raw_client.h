#pragma once
// A client on a raw socket to 127.0.0.1, for tests that write requests and frames byte for byte
// as a client (or a broken one) would. Every read is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "net/ws_protocol.h"

namespace tavrello::server::test {

// A blocking client on a raw socket; every read is bounded.
class RawClient {
 public:
  // `receiveBuffer`: a small receive window, set before connecting so it is the one announced.
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The response head of an upgrade request with these headers.
  std::string request(const std::string& headers) {
    write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + headers + "\r\n");
    for (int i = 0; i < 100 && buf_.find("\r\n\r\n") == std::string::npos; ++i) {
      if (!fill()) break;
    }
    auto end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return buf_;
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return head;
  }

  // Upgrades and reads the server's greeting.
  void open() {
    auto head = request("Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    auto hello = frame();
    ASSERT_TRUE(hello);
    EXPECT_NE(hello->second.find("\"connected\""), std::string::npos);
  }

  // The next server frame (opcode, payload); nullopt at the end of the stream or after 3 s.
  std::optional<std::pair<std::uint8_t, std::string>> frame() {
    for (int i = 0; i < 10000; ++i) {
      if (buf_.size() >= 2) {
        const auto b0 = static_cast<std::uint8_t>(buf_[0]);
        const auto b1 = static_cast<std::uint8_t>(buf_[1]);
        EXPECT_EQ(b1 & 0x80, 0) << "server frames are not masked";
        EXPECT_EQ(b0 & 0x80, 0x80) << "server messages are single frames";
        std::size_t len = b1 & 0x7F, at = 2;
        if (len >= 126) {
          const std::size_t extra = len == 126 ? 2 : 8;
          if (buf_.size() >= 2 + extra) {
            len = 0;
            for (std::size_t k = 0; k < extra; ++k) len = (len << 8) | static_cast<std::uint8_t>(buf_[2 + k]);
            at += extra;
          } else {
            at = SIZE_MAX;
          }
        }
        if (at != SIZE_MAX && buf_.size() >= at + len) {
          std::pair<std::uint8_t, std::string> out{b0 & 0x0F, buf_.substr(at, len)};
          buf_.erase(0, at + len);
          return out;
        }
      }
      if (!fill()) return std::nullopt;
    }
    return std::nullopt;
  }

  // Reads to the server's close frame; its code, or 0 when none came.
  int closeCode() {
    for (int i = 0; i < 1000; ++i) {
      auto f = frame();
      if (!f) return 0;
      if (f->first == ws::kClose) {
        return f->second.size() >= 2
                   ? (static_cast<std::uint8_t>(f->second[0]) << 8) | static_cast<std::uint8_t>(f->second[1])
                   : -1;
      }
    }
    return 0;
  }

  // Everything the server sends until it ends the connection; `closed` says whether it did
  // (rather than fall silent for the read timeout).
  std::string untilClosed(bool& closed) {
    closed = false;
    for (int i = 0; i < 100000; ++i) {
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        closed = true;
        break;
      }
      if (n < 0) break;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::exchange(buf_, std::string());
  }

  // True when the server ended the TCP connection (within the read timeout).
  bool ended() {
    char c[4096];
    for (int i = 0; i < 100000; ++i) {
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
    return false;
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace tavrello::server::test

#pragma once
// Small blocking HTTP and WebSocket clients for talking to a server on 127.0.0.1 in tests
// and benchmarks. Every call is bounded by a timeout.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrello::server::testkit {

using namespace std::chrono_literals;

struct HttpResult {
  int status = 0;  // 0: no answer (connection failed or timed out)
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  nlohmann::json json() const;  // discarded value when the body is not JSON
  std::string header(const std::string& name) const;
};

HttpResult httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = {}, const std::string& bearer = {},
                       std::chrono::milliseconds timeout = 5s);

class WsClient {
 public:
  // Connects and completes the handshake; throws on failure.
  explicit WsClient(std::uint16_t port, std::chrono::milliseconds timeout = 5s);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send(const std::string& text);
  void send(const nlohmann::json& msg) { send(msg.dump()); }
  // Next text frame; nullopt on timeout or when the connection is gone.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 2s);
  std::optional<nlohmann::json> receiveJson(std::chrono::milliseconds timeout = 2s);
  // Skips other messages until one of this type arrives; nullopt when none does in time.
  std::optional<nlohmann::json> waitFor(const std::string& type, std::chrono::milliseconds timeout = 2s);
  // True once the server has closed the connection (or it failed).
  bool closed() const;
  // The code of the server's close frame (0 before one arrived or when none was sent).
  int closeCode() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrello::server::testkit

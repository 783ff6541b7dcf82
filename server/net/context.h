#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace boost::asio::ssl {
class context;
}

namespace tavrello::server {

class Api;
class Hub;
class Logger;
class Ops;
struct Metrics;
class Pages;

// What every connection needs; owned by the server, outlives all sessions' use of it.
struct NetContext {
  Api& api;
  Pages& pages;
  Hub& hub;
  Logger& log;
  std::size_t maxBodyBytes;
  std::size_t maxFrameBytes;
  std::size_t maxQueuedBytes;
  std::chrono::milliseconds idleTimeout;  // backstop only: the hub closes silent connections
  std::uint64_t nextLinkId = 1;
  Metrics* metrics = nullptr;  // the owning server's counters
  Ops* ops = nullptr;          // /healthz, /readyz, /metrics
  std::string trustedProxy;    // peer whose X-Real-IP header names the client
  // Set once a drain begins: answers close their connection, WebSockets close with "restart".
  std::atomic<bool> draining{false};
  // Requests parsed and not yet fully answered.
  std::atomic<int> inFlight{0};
};

void startPlainSession(boost::asio::ip::tcp::socket socket, NetContext& ctx);
void startTlsSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, NetContext& ctx);

}  // namespace tavrello::server

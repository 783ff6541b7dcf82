#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/address_slots.h"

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
class WorkPool;

// What every connection needs; owned by the server, outlives all sessions' use of it.
// Sessions run on several network threads; the hub runs on `core` only, so its state needs no
// locks and a call's messages keep one order. The REST handlers, and with them the store and
// avatar decoding, run on the work pool and never hold up `core`.
struct NetContext {
  Api& api;
  Pages& pages;
  Hub& hub;
  Logger& log;
  std::size_t maxBodyBytes;
  std::size_t maxFrameBytes;
  std::size_t maxQueuedBytes;
  std::chrono::milliseconds idleTimeout;  // backstop for a close held up by a peer that does not read
  boost::asio::any_io_executor core;      // the hub's thread: hub, timers, Redis
  WorkPool* work = nullptr;               // REST handlers, store, pictures
  AddressSlots* slots = nullptr;          // connections per client address
  std::atomic<std::uint64_t> nextLinkId{1};
  Metrics* metrics = nullptr;  // the owning server's counters
  Ops* ops = nullptr;          // /healthz, /readyz, /metrics
  std::string trustedProxy;    // peer whose X-Real-IP header names the client
  // Set once a drain begins: answers close their connection, WebSockets close with "restart".
  std::atomic<bool> draining{false};
  // Requests parsed and not yet fully answered.
  std::atomic<int> inFlight{0};
};

// `slot`: the connection's place among its address's (empty when not counted).
void startPlainSession(boost::asio::ip::tcp::socket socket, NetContext& ctx, AddressSlots::Slot slot);
void startTlsSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, NetContext& ctx,
                     AddressSlots::Slot slot);

}  // namespace tavrello::server

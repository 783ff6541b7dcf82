#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/config.h"
#include "core/runtime.h"

namespace tavrello::server {

class Mailer;

// The whole backend: REST, pages and signaling on one port, served by one background thread.
class Server {
 public:
  struct Options {
    std::shared_ptr<Mailer> mailer;  // default: chosen by the configuration
    Clock clock;                     // default: the system clock
    LogSink log;                     // default: stderr
  };

  explicit Server(Config config);
  Server(Config config, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the store, binds and starts serving; throws when any of that fails.
  void start();
  // The bound port (useful with port 0).
  std::uint16_t port() const;
  // Stops accepting, answers what is in flight with "Connection: close", tells every WebSocket
  // client to reconnect (close code 1012) and waits, at most `timeout`, until all of that is
  // done; true when it finished in time. Call stop() afterwards.
  bool drain(std::chrono::milliseconds timeout);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrello::server

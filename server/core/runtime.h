#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavrello::server {

// Milliseconds since the Unix epoch. Injected so tests can move time forward.
using Clock = std::function<std::int64_t()>;
Clock systemClock();

// One line of the server's log. Secrets never reach it (the log mailer's code line is
// the one deliberate exception and exists only in that mode).
using LogSink = std::function<void(std::string_view line)>;
LogSink stderrSink();

class Logger {
 public:
  explicit Logger(LogSink sink) : sink_(std::move(sink)) {}
  void line(std::string_view text) const {
    if (sink_) sink_(text);
  }

 private:
  LogSink sink_;
};

}  // namespace tavrello::server

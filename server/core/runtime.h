#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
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

// `key=value` pairs, values quoted (with \" and \\ escaped) when they hold a space, a quote, an
// equals sign or nothing; control characters become spaces so an event stays on one line.
using LogField = std::pair<std::string_view, std::string_view>;
std::string logFields(std::initializer_list<LogField> fields);

class Logger {
 public:
  explicit Logger(LogSink sink) : sink_(std::move(sink)) {}
  // Free text; the stderr sink records it as `event=log msg="…"`.
  void line(std::string_view text) const {
    if (sink_) sink_(text);
  }
  // One structured event: `event=<name> key=value …`.
  void event(std::string_view name, std::initializer_list<LogField> fields = {}) const {
    if (!sink_) return;
    std::string text = "event=";
    text += name;
    if (fields.size() > 0) {
      text += ' ';
      text += logFields(fields);
    }
    sink_(text);
  }

 private:
  LogSink sink_;
};

}  // namespace tavrello::server

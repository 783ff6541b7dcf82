/*
 * Supplies the server's default clock and stderr log sink, and the key=value formatter used by
 * both that sink and Logger::event. systemClock reads wall-clock milliseconds. stderrSink stamps
 * each line with a UTC time and wraps free text as an event=log message through logFields. It
 * writes under one shared mutex, so lines from several threads never interleave.
 */
#include "core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tavrello::server {

Clock systemClock() {
  return [] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
}

std::string logFields(std::initializer_list<LogField> fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    // Example: {"msg","a b"} gives msg="a b", an empty value gives msg="", and a newline inside a
    // value becomes a space.
    bool quote = value.empty() || std::any_of(value.begin(), value.end(), [](char c) {
      return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (quote) out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
    if (quote) out += '"';
  }
  return out;
}

LogSink stderrSink() {
  return [](std::string_view line) {
    // The mail worker logs from its own thread.
    static std::mutex mutex;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // Every line is key=value; free text becomes one quoted message.
    std::string text = line.rfind("event=", 0) == 0 ? std::string(line) : "event=log " + logFields({{"msg", line}});
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "ts=%s %s\n", stamp, text.c_str());
    std::fflush(stderr);
  };
}

}  // namespace tavrello::server

#include "core/runtime.h"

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

LogSink stderrSink() {
  return [](std::string_view line) {
    // The mail worker logs from its own thread.
    static std::mutex mutex;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  };
}

}  // namespace tavrello::server

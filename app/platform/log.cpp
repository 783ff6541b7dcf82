#include "platform/log.h"

#include <cstdio>

namespace tavrello::log {
namespace {
Sink& currentSink() {
  static Sink sink;
  return sink;
}
}  // namespace

void print(const QString& line) {
  if (auto& sink = currentSink()) {
    sink(line);
    return;
  }
  const QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

Sink setSink(Sink sink) {
  Sink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

}  // namespace tavrello::log

#include <time.h>
#include <cstdio>
#include <cstdlib>
namespace tavrello::log {
void probe(const char* label) {
  static const bool on = std::getenv("TAVRELLO_PROBE") != nullptr;
  if (!on) return;
  timespec ts{}, cpu{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  std::fprintf(stderr, "[P] %.1f %.1f %s\n", ts.tv_sec * 1e3 + ts.tv_nsec / 1e6, cpu.tv_sec * 1e3 + cpu.tv_nsec / 1e6, label);
}
}

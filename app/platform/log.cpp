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

#include "log_capture.h"

#include <cstdio>

namespace tavrello::testing {

LogCapture::LogCapture() {
  const bool echo = qEnvironmentVariableIsSet("TAVRELLO_TEST_LOG");
  _previous = log::setSink([this, echo](const QString& line) {
    _lines.append(line);
    if (echo) std::fprintf(stderr, "%s\n", line.toUtf8().constData());
  });
}

LogCapture::~LogCapture() { log::setSink(std::move(_previous)); }

bool LogCapture::containsPrefix(const QString& prefix) const {
  for (const auto& line : _lines) {
    if (line.startsWith(prefix)) return true;
  }
  return false;
}

}  // namespace tavrello::testing

/*
 * Swaps the global log sink, the content switch and the extra rules for the capture's lifetime,
 * collecting each line in order; the destructor puts the sink and the content switch back.
 */
#include "log_capture.h"

#include <cstdio>

namespace tavrello::testing {

LogCapture::LogCapture(Content content, const QString& rules) : _previousContent(log::contentEnabled()) {
  log::setContentEnabled(content == Content::shown);
  log::setExtraRules(rules);
  // The variable is read once, when the capture is made, and copied into the sink.
  const bool echo = qEnvironmentVariableIsSet("TAVRELLO_TEST_LOG");
  _previous = log::setSink([this, echo](const QString& line) {
    _lines.append(line);
    if (echo) std::fprintf(stderr, "%s\n", line.toUtf8().constData());
  });
}

LogCapture::~LogCapture() {
  log::setSink(std::move(_previous));
  // Extra rules are reset to empty rather than to whatever rules were set before.
  log::setExtraRules({});
  log::setContentEnabled(_previousContent);
}

bool LogCapture::containsPrefix(const QString& prefix) const {
  for (const auto& line : _lines) {
    if (line.startsWith(prefix)) return true;
  }
  return false;
}

bool LogCapture::mentions(const QString& text) const {
  for (const auto& line : _lines) {
    if (line.contains(text)) return true;
  }
  return false;
}

}  // namespace tavrello::testing

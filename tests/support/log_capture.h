#pragma once

#include "platform/log.h"

#include <QStringList>

#include "qt_printers.h"

namespace tavrello::testing {

// Records every debug-console line while it lives (and echoes them when TAVRELLO_TEST_LOG is set).
// Tests check behaviour, not log text; this is for the few whose point is a line the console must
// print (or must not). Conversation-content lines are left out, as in a program without debug mode,
// unless the capture is made with Content::shown.
class LogCapture {
 public:
  enum class Content { hidden, shown };

  // `rules`: further logging rules while it lives, e.g. "tavrello.chat.debug=true" for hot-path lines.
  explicit LogCapture(Content content = Content::hidden, const QString& rules = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const QStringList& lines() const { return _lines; }
  bool contains(const QString& line) const { return _lines.contains(line); }
  bool containsPrefix(const QString& prefix) const;
  // Whether any line holds `text` anywhere (for checks that a word never reached the console).
  bool mentions(const QString& text) const;
  int count(const QString& line) const { return static_cast<int>(_lines.count(line)); }
  void clear() { _lines.clear(); }

 private:
  QStringList _lines;
  log::Sink _previous;
  bool _previousContent = false;
};

}  // namespace tavrello::testing

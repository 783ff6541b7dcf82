#pragma once

#include "platform/log.h"

#include <QStringList>

#include "qt_printers.h"

namespace tavrello::testing {

// Records every debug-console line while it lives (and echoes them when TAVRELLO_TEST_LOG is set).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const QStringList& lines() const { return _lines; }
  bool contains(const QString& line) const { return _lines.contains(line); }
  bool containsPrefix(const QString& prefix) const;
  int count(const QString& line) const { return static_cast<int>(_lines.count(line)); }
  void clear() { _lines.clear(); }

 private:
  QStringList _lines;
  log::Sink _previous;
};

}  // namespace tavrello::testing

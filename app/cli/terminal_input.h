#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringDecoder>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace tavrello::cli {

// Standard input read without blocking the event loop. Prompts read whole lines; once a
// consumer is installed, everything else typed goes to it as it arrives. On a terminal the
// conversation reads keystrokes, not lines, so that words leave as they are finished.
class TerminalInput : public QObject {
  Q_OBJECT
 public:
  explicit TerminalInput(QObject* parent = nullptr);
  ~TerminalInput() override;

  bool isTerminal() const { return _terminal; }
  bool atEnd() const { return _ended && _pending.isEmpty(); }

  // The next line without its line break; none at the end of input.
  QCoro::Task<std::optional<QString>> readLine();
  // The next line (none at the end of input) to `onLine`, ahead of the stream consumer. Nothing
  // is left suspended if the line never comes.
  void nextLine(std::function<void(std::optional<QString>)> onLine);
  // Receives all text from now on (and what is already waiting); `ended` once at the end.
  void stream(std::function<void(const QString&)> consumer, std::function<void()> ended);
  // Keystrokes instead of lines (terminals only); undone by restore() and at exit.
  void setKeystrokeMode(bool on);
  static void restore();

 Q_SIGNALS:
  void changed();

 private:
  void readAvailable();
  void deliver();

  QSocketNotifier* _notifier = nullptr;
  QStringDecoder _decoder{QStringDecoder::Utf8};
  QString _pending;
  bool _ended = false;
  bool _terminal = false;
  std::optional<QString> takeLine();
  std::function<void(std::optional<QString>)> _lineWaiter;
  std::function<void(const QString&)> _consumer;
  std::function<void()> _onEnd;
  bool _endReported = false;
};

}  // namespace tavrello::cli

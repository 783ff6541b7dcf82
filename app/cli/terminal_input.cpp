/*
 * Reads standard input through a socket notifier, decoding UTF-8 into a pending buffer shared by
 * three readers: a one-shot line waiter, a coroutine line reader and a streaming consumer.
 * deliver() serves the line waiter first and waits until a full line or the end of input is there.
 * It then hands all remaining text to the consumer and reports the end once. Keystroke mode turns
 * off canonical input after saving the first terminal settings in globals, so that the static
 * restore() can undo it, also at exit.
 */
#include "cli/terminal_input.h"

#include <QCoro/QCoroSignal>

#include <QPointer>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tavrello::cli {

namespace {
// Kept outside any instance so that restore() can be static and registered with atexit.
bool g_saved = false;
termios g_original{};
}  // namespace

TerminalInput::TerminalInput(QObject* parent) : QObject(parent) {
  _terminal = ::isatty(STDIN_FILENO) == 1;
  // F_GETFL fails on a closed descriptor; then no notifier is made and every reader sees the end
  // at once.
  if (::fcntl(STDIN_FILENO, F_GETFL) == -1) {
    _ended = true;  // no standard input at all
    return;
  }
  _notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
  connect(_notifier, &QSocketNotifier::activated, this, [this] { readAvailable(); });
}

TerminalInput::~TerminalInput() { restore(); }

void TerminalInput::readAvailable() {
  char buffer[4096];
  const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
  // Interrupted or no data yet: wait for the next activation.
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (count <= 0) {
    _ended = true;
    _notifier->setEnabled(false);
  } else {
    // The stateful decoder holds a UTF-8 sequence split across two reads until its remaining bytes
    // arrive.
    _pending += _decoder.decode(QByteArrayView(buffer, count));
  }
  deliver();
  Q_EMIT changed();
}

std::optional<QString> TerminalInput::takeLine() {
  const int end = _pending.indexOf(u'\n');
  if (end < 0) return _ended ? std::optional<QString>(std::exchange(_pending, QString())) : std::nullopt;
  QString line = _pending.left(end);
  _pending.remove(0, end + 1);
  if (line.endsWith(u'\r')) line.chop(1);
  return line;
}

void TerminalInput::nextLine(std::function<void(std::optional<QString>)> onLine) {
  _lineWaiter = std::move(onLine);
  deliver();
}

void TerminalInput::deliver() {
  if (_lineWaiter) {
    const bool lineReady = _pending.contains(u'\n') || _ended;
    if (!lineReady) return;  // the consumer waits behind the question
    auto waiter = std::exchange(_lineWaiter, nullptr);
    std::optional<QString> line = takeLine();
    // An empty remainder at the end of input means no line, so the waiter gets nullopt rather than
    // "".
    if (line && line->isEmpty() && _ended && !_pending.contains(u'\n')) line.reset();
    waiter(line);
    // The waiter installed another waiter, which keeps priority over the consumer.
    if (_lineWaiter) return;
  }
  if (_consumer && !_pending.isEmpty()) {
    const QString text = std::exchange(_pending, QString());
    _consumer(text);
  }
  if (_consumer && _ended && !_endReported) {
    _endReported = true;
    if (_onEnd) _onEnd();
  }
}

void TerminalInput::stream(std::function<void(const QString&)> consumer, std::function<void()> ended) {
  _consumer = std::move(consumer);
  _onEnd = std::move(ended);
  deliver();
}

QCoro::Task<std::optional<QString>> TerminalInput::readLine() {
  QPointer<TerminalInput> self(this);
  while (true) {
    const int end = _pending.indexOf(u'\n');
    if (end >= 0) {
      QString line = _pending.left(end);
      _pending.remove(0, end + 1);
      if (line.endsWith(u'\r')) line.chop(1);
      co_return line;
    }
    if (_ended) {
      if (_pending.isEmpty()) co_return std::nullopt;
      co_return std::exchange(_pending, QString());
    }
    co_await qCoro(this, &TerminalInput::changed);
    if (!self) co_return std::nullopt;
  }
}

void TerminalInput::setKeystrokeMode(bool on) {
  if (!_terminal) return;
  if (!on) {
    restore();
    return;
  }
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
  if (!g_saved) {
    g_original = mode;
    g_saved = true;
    std::atexit(&TerminalInput::restore);
  }
  // With VMIN 1 and VTIME 0, read returns as soon as one byte is typed.
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

void TerminalInput::restore() {
  if (g_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_original);
}

}  // namespace tavrello::cli

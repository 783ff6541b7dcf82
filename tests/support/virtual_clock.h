#pragma once

#include "platform/clock.h"

#include <QPointer>

#include <memory>
#include <vector>

namespace tavrello::testing {

// A clock whose time moves only when the test says so. advance() fires every due timer in order
// of due time (then of creation), processing queued Qt events before each one, and installs
// itself as the process clock for its lifetime.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(QDateTime start = QDateTime(QDate(2026, 6, 1), QTime(12, 0)));
  ~VirtualClock() override;

  QDateTime now() const override { return _now; }
  TimerHandle singleShot(Milliseconds delay, QObject* context, std::function<void()> fn) override;
  TimerHandle periodic(Milliseconds interval, QObject* context, std::function<void()> fn) override;

  void advance(Milliseconds duration);
  void setNow(const QDateTime& now) { _now = now; }
  // Runs queued events without moving time.
  static void processEvents();
  int activeTimers() const;

 private:
  struct Timer {
    qint64 due = 0;
    qint64 sequence = 0;
    qint64 interval = 0;
    bool repeat = false;
    bool hasContext = false;
    QPointer<QObject> context;
    std::function<void()> fn;
    std::shared_ptr<TimerHandle::State> state;
  };
  TimerHandle add(Milliseconds delay, QObject* context, std::function<void()> fn, bool repeat);

  QDateTime _now;
  qint64 _sequence = 0;
  std::vector<std::shared_ptr<Timer>> _timers;
  Clock* _previous = nullptr;
};

}  // namespace tavrello::testing

#pragma once

#include "platform/clock.h"

#include <QPointer>

#include "run_task.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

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
  // Moves time on in small steps until `done` holds (or `limit` has passed); returns done().
  bool advanceUntil(const std::function<bool()>& done, Milliseconds limit = std::chrono::seconds(60),
                    Milliseconds step = Milliseconds(10));
  // Runs a coroutine to its end on virtual time and returns its result (rethrows its error).
  template <typename T>
  T run(QCoro::Task<T>&& task, Milliseconds limit = std::chrono::seconds(60));
  void setNow(const QDateTime& now) { _now = now; }
  // Runs queued events without moving time.
  static void processEvents();
  // Replaces what runs the queued events between timers (processEvents by default), for tests
  // whose events are all posted ones and that run very many steps.
  void setPump(std::function<void()> pump) { _pump = std::move(pump); }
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
  std::function<void()> _pump;
};

template <typename T>
T VirtualClock::run(QCoro::Task<T>&& task, Milliseconds limit) {
  TaskOutcome<T> outcome;
  auto running = outcome.start(std::move(task));
  if (!advanceUntil([&outcome] { return outcome.done; }, limit)) {
    throw std::runtime_error("VirtualClock::run: the task did not finish within the virtual limit");
  }
  return outcome.take();
}

}  // namespace tavrello::testing

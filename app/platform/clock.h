#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

namespace tavrello {

using Milliseconds = std::chrono::milliseconds;

// A cancellable timer. Dropping the handle does not cancel the timer; call cancel().
class TimerHandle {
 public:
  struct State {
    bool active = true;
    std::function<void()> onCancel;
  };

  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<State> state) : _state(std::move(state)) {}

  void cancel();
  bool isActive() const { return _state && _state->active; }

 private:
  std::shared_ptr<State> _state;
};

// Every "now" and every timer of the application goes through a Clock so that tests can run
// on virtual time. Callbacks run on the UI loop and are dropped when `context` is destroyed.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual QDateTime now() const = 0;
  qint64 nowMs() const { return now().toMSecsSinceEpoch(); }

  virtual TimerHandle singleShot(Milliseconds delay, QObject* context, std::function<void()> fn) = 0;
  virtual TimerHandle periodic(Milliseconds interval, QObject* context, std::function<void()> fn) = 0;

  // The process-wide clock: the system clock unless a test installed another.
  static Clock& instance();
  static void setInstance(Clock* clock);  // nullptr restores the system clock
};

// QDateTime/QTimer based clock used in production.
class SystemClock final : public Clock {
 public:
  QDateTime now() const override;
  TimerHandle singleShot(Milliseconds delay, QObject* context, std::function<void()> fn) override;
  TimerHandle periodic(Milliseconds interval, QObject* context, std::function<void()> fn) override;
};

}  // namespace tavrello

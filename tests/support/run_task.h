#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <QCoro/QCoroTask>

#include "qt_printers.h"

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace tavrello::testing {

// A coroutine's outcome, filled in when it ends.
template <typename T>
struct TaskOutcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  bool done = false;
  std::optional<Value> value;
  std::exception_ptr error;

  // Starts `task`; `done` turns true when it ends (at once if it never suspends).
  QCoro::Task<void> start(QCoro::Task<T>&& task) { return run(std::move(task), this); }

  T take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

 private:
  static QCoro::Task<void> run(QCoro::Task<T> inner, TaskOutcome* out) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        out->value.emplace();
      } else {
        out->value.emplace(co_await std::move(inner));
      }
    } catch (...) {
      out->error = std::current_exception();
    }
    out->done = true;
  }
};

// Runs a coroutine to its end, processing Qt events while it waits (at most `limitMs` of real
// time), and returns its result or rethrows its error. Tasks waiting on a virtual clock need the
// clock advanced instead (VirtualClock::run).
template <typename T>
T runTask(QCoro::Task<T>&& task, int limitMs = 20'000) {
  TaskOutcome<T> outcome;
  auto running = outcome.start(std::move(task));
  QDeadlineTimer deadline(limitMs);
  while (!outcome.done && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  if (!outcome.done) throw std::runtime_error("runTask: the task did not finish in time");
  return outcome.take();
}

// Processes Qt events (deferred deletions included) until the condition holds, at most `limitMs` of
// real time; says whether it holds. For waits on real processes and sockets, never on a timer.
inline bool pumpUntil(const std::function<bool()>& done, int limitMs = 20'000) {
  QDeadlineTimer deadline(limitMs);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return done();
}

}  // namespace tavrello::testing

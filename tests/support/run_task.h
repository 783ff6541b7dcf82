#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <QCoro/QCoroTask>

#include "qt_printers.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace tavrello::testing {

// Runs a coroutine to its end, processing Qt events while it waits (at most `limitMs` of real
// time), and returns its result or rethrows its error. Tasks waiting on a virtual clock need the
// clock advanced instead.
template <typename T>
T runTask(QCoro::Task<T>&& task, int limitMs = 20'000) {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct Outcome {
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr error;
  } outcome;
  auto runner = [](QCoro::Task<T> inner, Outcome* out) -> QCoro::Task<void> {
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
  };
  auto running = runner(std::move(task), &outcome);
  QDeadlineTimer deadline(limitMs);
  while (!outcome.done && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  if (!outcome.done) throw std::runtime_error("runTask: the task did not finish in time");
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

}  // namespace tavrello::testing

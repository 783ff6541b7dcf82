#pragma once

#include "platform/clock.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <coroutine>
#include <exception>
#include <memory>
#include <stdexcept>
#include <optional>
#include <variant>
#include <vector>

namespace tavrello {

// A one-shot result that any number of coroutines can await. Completing it resumes every waiter
// in the order they started waiting; awaiting a finished one returns at once.
template <typename T = std::monostate>
class Completion {
 public:
  bool isDone() const { return _state->done; }

  void complete(T value = T{}) {
    if (_state->done) return;
    _state->value = std::move(value);
    finish();
  }

  void fail(std::exception_ptr error) {
    if (_state->done) return;
    _state->error = std::move(error);
    finish();
  }

  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const noexcept { return state->done; }
      void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
      T await_resume() const {
        if (state->error) std::rethrow_exception(state->error);
        return *state->value;
      }
    };
    return Awaiter{_state};
  }

 private:
  struct State {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
  };

  void finish() {
    auto state = _state;  // a resumed waiter may drop the last other reference
    state->done = true;
    auto waiters = std::move(state->waiters);
    for (auto handle : waiters) handle.resume();
  }

  std::shared_ptr<State> _state = std::make_shared<State>();
};

// `co_await delay(clock, 500ms)`: resumes on the UI loop once the clock says the time has passed.
inline auto delay(Clock& clock, Milliseconds duration) {
  struct Awaiter {
    Clock& clock;
    Milliseconds duration;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      clock.singleShot(duration, nullptr, [handle]() { handle.resume(); });
    }
    void await_resume() const noexcept {}
  };
  return Awaiter{clock, duration};
}

// A wait that took longer than its limit.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Awaits `task` for at most `limit`; past it, fails with TimeoutError(message). The task itself
// runs on to its end in the background (its result is then dropped).
template <typename T>
QCoro::Task<T> withTimeout(Clock& clock, Milliseconds limit, QCoro::Task<T> task, QString message) {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  Completion<Value> done;
  auto runner = [](QCoro::Task<T> inner, Completion<Value> result) -> QCoro::Task<void> {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        result.complete();
      } else {
        result.complete(co_await std::move(inner));
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (error) result.fail(error);
  };
  auto detached = runner(std::move(task), done);
  auto timer = clock.singleShot(limit, nullptr, [done, message]() mutable {
    done.fail(std::make_exception_ptr(TimeoutError(message.toStdString())));
  });
  if constexpr (std::is_void_v<T>) {
    co_await done;
    timer.cancel();
  } else {
    Value value = co_await done;
    timer.cancel();
    co_return value;
  }
}

}  // namespace tavrello

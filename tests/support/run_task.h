#pragma once

#include <QCoro/QCoroTask>

namespace tavrello::testing {

// Runs a coroutine to its end on a nested event loop and returns its result (rethrows its error).
template <typename T>
T runTask(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

}  // namespace tavrello::testing

/*
 * Runs a task without waiting for it, inside a wrapper coroutine that catches anything it throws,
 * turns it into text, logs it and passes it to an optional failure callback.
 */
#include "core/util/detached.h"

#include "core/util/error_text.h"
#include "platform/log.h"

namespace tavrello {

void startDetached(LogArea area, QCoro::Task<void> task, QString what,
                   std::function<void(const QString& error)> onFailure) {
  // The arguments become parameters of the coroutine rather than lambda captures, because the
  // coroutine frame outlives this call.
  [](LogArea area, QCoro::Task<void> running, QString what,
     std::function<void(const QString&)> onFailure) -> QCoro::Task<void> {
    std::exception_ptr error;
    try {
      co_await std::move(running);
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) co_return;
    const QString text = describeError(error);
    TLOG(area, QStringLiteral("Error in ") + what + QStringLiteral(": ") + text);
    if (onFailure) onFailure(text);
  }(area, std::move(task), std::move(what), std::move(onFailure));
}

}  // namespace tavrello

#pragma once

#include <QLoggingCategory>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

namespace tavrello {

// A logging area (one of platform/log.h's categories, e.g. lcHome).
using LogArea = const QLoggingCategory& (*)();

// Starts `task` without waiting for it. Whatever it throws is logged in `area` as
// "Error in <what>: <error>" and, for a task the user started, handed to `onFailure` to be shown:
// a failure never vanishes with the task.
void startDetached(LogArea area, QCoro::Task<void> task, QString what,
                   std::function<void(const QString& error)> onFailure = {});

}  // namespace tavrello

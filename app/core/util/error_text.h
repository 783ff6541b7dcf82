#pragma once

#include <QString>

#include <exception>

namespace tavrello {

// The message of a caught failure for log lines: what() of a standard exception, else a fixed text.
inline QString describeError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace tavrello

#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace tavrello {

// The system's file chooser. Its implementation needs widgets and lives in app/ui.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // One image file chosen by the user, or nothing when the chooser was cancelled.
  virtual QCoro::Task<std::optional<QString>> pickImage() = 0;
};

}  // namespace tavrello

#pragma once

#include "platform/file_picker.h"

namespace tavrello {

// The system's file dialog, offering the picture types Qt can read.
class QtFilePicker : public FilePicker {
 public:
  QCoro::Task<std::optional<QString>> pickImage() override;
};

}  // namespace tavrello

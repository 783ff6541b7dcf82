#pragma once

#include "core/accounts/account_services.h"
#include "platform/clock.h"
#include "platform/file_picker.h"

#include <memory>

namespace tavrello {

// What every account screen is built with; the shell hands it down, tests build their own.
struct AccountScreensContext {
  AccountServices services;
  std::shared_ptr<FilePicker> picker;
  Clock* clock = &Clock::instance();

  static AccountScreensContext production();
};

}  // namespace tavrello

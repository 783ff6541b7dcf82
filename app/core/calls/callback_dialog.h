#pragma once

#include "core/models/app_contact.h"

#include <QString>

#include <functional>
#include <optional>

namespace tavrello {

// What the callback request dialog shows and what its main button does.
struct CallbackDialogRequest {
  QString username;
  std::optional<AppContact> contact;
  bool receivedMode = false;
  std::optional<QString> body;   // the received message; none in compose mode
  std::optional<QString> title;  // overrides the default title
  // Run with the trimmed text when "Send" / "Call" is pressed; the dialog then closes.
  std::function<void(const QString&)> action;
};

}  // namespace tavrello

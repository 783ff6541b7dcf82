#pragma once

#include "core/models/app_contact.h"

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace tavrello {

// A request to call a user now (a deep link, a tapped push notice or a stored callback).
class CallbackEvent {
 public:
  CallbackEvent() = default;
  explicit CallbackEvent(QString username, std::optional<AppContact> contact = std::nullopt)
      : username(std::move(username)), contact(std::move(contact)) {}

  QString username;
  std::optional<AppContact> contact;

  // {"username", "contact"}; "contact" is null without a contact.
  nlohmann::ordered_json toJson() const;
  // None when "username" is missing or not a text. A present "contact" object is read as a
  // contact (std::invalid_argument when it is not one).
  static std::optional<CallbackEvent> fromJson(const nlohmann::ordered_json& json);

  bool operator==(const CallbackEvent&) const = default;
};

}  // namespace tavrello

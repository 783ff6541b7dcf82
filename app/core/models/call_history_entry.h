#pragma once

#include "core/models/app_contact.h"

#include <QDateTime>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace tavrello {

// One entry per peer: the last call with that peer, whether it was answered, how to draw the peer.
class CallHistoryEntry {
 public:
  CallHistoryEntry() = default;
  CallHistoryEntry(QString username, QDateTime lastCallTime, bool wasAnswered, std::optional<AppContact> contact = std::nullopt)
      : username(std::move(username)), lastCallTime(std::move(lastCallTime)), wasAnswered(wasAnswered), contact(std::move(contact)) {}

  QString username;
  QDateTime lastCallTime;  // local time
  bool wasAnswered = false;
  std::optional<AppContact> contact;

  // The contact's letter, else the first character of the user name in upper case.
  QString avatarLetter() const;

  struct Changes {
    std::optional<QString> username;
    std::optional<QDateTime> lastCallTime;
    std::optional<bool> wasAnswered;
    std::optional<std::optional<AppContact>> contact;  // holds nullopt to drop the contact
  };
  CallHistoryEntry copyWith(Changes changes) const;

  // {"username", "lastCallTime", "wasAnswered", "contact"} in that order; the time as local
  // ISO 8601 text without a zone designator; the contact as its object or null.
  nlohmann::ordered_json toJson() const;
  // Throws std::invalid_argument when a member is missing or of the wrong type.
  static CallHistoryEntry fromJson(const nlohmann::ordered_json& json);

  bool operator==(const CallHistoryEntry&) const = default;
};

}  // namespace tavrello

#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace tavrello {

// How to show a peer: display name, user name, palette colour index and picture address.
class AppContact {
 public:
  AppContact() = default;
  AppContact(QString name, QString username, int colorIndex, std::optional<QString> avatarPath = std::nullopt)
      : name(std::move(name)), username(std::move(username)), colorIndex(colorIndex), avatarPath(std::move(avatarPath)) {}

  QString name;
  QString username;
  int colorIndex = 0;  // taken modulo the palette size where it is used
  std::optional<QString> avatarPath;

  // The first character of the name in upper case; empty for an empty name.
  QString avatarLetter() const;
  // A copy with the given picture address, or with the current one when none is given.
  AppContact copyWith(std::optional<QString> newAvatarPath = std::nullopt) const;

  // {"name", "username", "colorIndex", "avatarPath"} in that order.
  nlohmann::ordered_json toJson() const;
  // Throws std::invalid_argument when a member is missing or of the wrong type.
  static AppContact fromJson(const nlohmann::ordered_json& json);

  bool operator==(const AppContact&) const = default;
};

}  // namespace tavrello

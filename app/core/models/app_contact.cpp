/*
 * Contact model code covers the avatar letter, copies with a new picture, and conversion to and
 * from ordered JSON. fromJson checks each member's type and throws std::invalid_argument on the
 * first mismatch, so a bad contact surfaces as an exception rather than as default values. toJson
 * writes the same four keys that fromJson reads.
 */
#include "core/models/app_contact.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

namespace tavrello {
namespace {

// A missing key yields a shared static null, so callers only test the type, and the returned
// reference stays valid after the call.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& json, const char* key) {
  static const nlohmann::ordered_json null;
  auto it = json.find(key);
  return it == json.end() ? null : *it;
}

QString requireText(const nlohmann::ordered_json& json, const char* key) {
  const auto& value = member(json, key);
  if (!value.is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
  return QString::fromStdString(value.get<std::string>());
}

}  // namespace

QString AppContact::avatarLetter() const {
  if (name.isEmpty()) return {};
  // A character outside the basic plane takes two code units; do not split it.
  const qsizetype length = (name.size() > 1 && name.at(0).isHighSurrogate() && name.at(1).isLowSurrogate()) ? 2 : 1;
  return name.left(length).toUpper();
}

AppContact AppContact::copyWith(std::optional<QString> newAvatarPath) const {
  AppContact copy = *this;
  // An absent argument keeps the current path, so this copy can never clear the path.
  if (newAvatarPath) copy.avatarPath = std::move(newAvatarPath);
  return copy;
}

nlohmann::ordered_json AppContact::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["name"] = name.toStdString();
  json["username"] = username.toStdString();
  json["colorIndex"] = colorIndex;
  // No path is written as JSON null, which fromJson reads back as no path.
  json["avatarPath"] = avatarPath ? nlohmann::ordered_json(avatarPath->toStdString()) : nlohmann::ordered_json();
  return json;
}

AppContact AppContact::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw std::invalid_argument("A contact is not a JSON object");
  AppContact contact;
  contact.name = requireText(json, "name");
  contact.username = requireText(json, "username");
  const auto& index = member(json, "colorIndex");
  if (!index.is_number_integer()) throw std::invalid_argument("\"colorIndex\" is not an integer");
  // Unsigned values above the int maximum become the int64 maximum, so the range check below
  // rejects them. Without this, a value such as 2^63 read as int64 would not stay positive.
  const auto wide = index.is_number_unsigned() && index.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<int>::max())
                        ? std::numeric_limits<std::int64_t>::max()
                        : index.get<std::int64_t>();
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("\"colorIndex\" is out of range");
  }
  contact.colorIndex = static_cast<int>(wide);
  const auto& path = member(json, "avatarPath");
  if (path.is_string()) {
    contact.avatarPath = QString::fromStdString(path.get<std::string>());
  } else if (!path.is_null()) {
    throw std::invalid_argument("\"avatarPath\" is neither a text nor null");
  }
  return contact;
}

}  // namespace tavrello

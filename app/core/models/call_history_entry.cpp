/*
 * A history entry is serialised and altered copies are built. The time is written with
 * formatLocalIsoDateTime and read back with parseIsoDateTime. The contact nests AppContact's own
 * JSON, so a bad nested contact makes fromJson here throw.
 */
#include "core/models/call_history_entry.h"

#include "core/util/iso_date_time.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tavrello {

QString CallHistoryEntry::avatarLetter() const {
  if (contact) return contact->avatarLetter();
  // Reuses AppContact's letter rule through a throwaway contact named after the user, so a
  // surrogate pair stays whole here too.
  return AppContact(username, username, 0).avatarLetter();
}

CallHistoryEntry CallHistoryEntry::copyWith(Changes changes) const {
  CallHistoryEntry copy = *this;
  if (changes.username) copy.username = std::move(*changes.username);
  if (changes.lastCallTime) copy.lastCallTime = std::move(*changes.lastCallTime);
  if (changes.wasAnswered) copy.wasAnswered = *changes.wasAnswered;
  // The outer optional says whether to change the contact; the inner one, possibly empty, becomes
  // the new value, so an empty inner value removes the contact.
  if (changes.contact) copy.contact = std::move(*changes.contact);
  return copy;
}

nlohmann::ordered_json CallHistoryEntry::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["username"] = username.toStdString();
  json["lastCallTime"] = formatLocalIsoDateTime(lastCallTime).toStdString();
  json["wasAnswered"] = wasAnswered;
  json["contact"] = contact ? contact->toJson() : nlohmann::ordered_json();
  return json;
}

CallHistoryEntry CallHistoryEntry::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw std::invalid_argument("A history entry is not a JSON object");
  // Returns a copy with null for a missing key, so a missing member and an explicit null are
  // treated alike below.
  auto find = [&json](const char* key) -> nlohmann::ordered_json {
    auto it = json.find(key);
    return it == json.end() ? nlohmann::ordered_json() : *it;
  };
  const auto name = find("username");
  if (!name.is_string()) throw std::invalid_argument("\"username\" is not a text");
  const auto time = find("lastCallTime");
  if (!time.is_string()) throw std::invalid_argument("\"lastCallTime\" is not a text");
  const auto answered = find("wasAnswered");
  if (!answered.is_boolean()) throw std::invalid_argument("\"wasAnswered\" is not a bool");
  const auto contact = find("contact");
  // All three required members are checked before the entry is filled, so a throw leaves no partly
  // built entry.
  CallHistoryEntry entry;
  entry.username = QString::fromStdString(name.get<std::string>());
  entry.lastCallTime = parseIsoDateTime(QString::fromStdString(time.get<std::string>()));
  entry.wasAnswered = answered.get<bool>();
  // A missing or null contact leaves none; any other value goes to AppContact::fromJson, which
  // throws unless it is a valid contact object.
  if (!contact.is_null()) entry.contact = AppContact::fromJson(contact);
  return entry;
}

}  // namespace tavrello

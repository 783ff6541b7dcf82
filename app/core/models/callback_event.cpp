/*
 * A callback request is converted to and from JSON. Reading is lenient about the user name, giving
 * none when it is missing or not text, but strict about a present contact object.
 */
#include "core/models/callback_event.h"

#include <nlohmann/json.hpp>

namespace tavrello {

namespace {
constexpr char kUsernameKey[] = "username";
constexpr char kContactKey[] = "contact";
}  // namespace

nlohmann::ordered_json CallbackEvent::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json[kUsernameKey] = username.toStdString();
  json[kContactKey] = contact ? contact->toJson() : nlohmann::ordered_json();
  return json;
}

std::optional<CallbackEvent> CallbackEvent::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) return std::nullopt;
  auto name = json.find(kUsernameKey);
  if (name == json.end() || !name->is_string()) return std::nullopt;
  CallbackEvent event(QString::fromStdString(name->get<std::string>()));
  auto contact = json.find(kContactKey);
  // A contact that is missing, null or not an object, such as a string, is ignored rather than
  // rejected.
  if (contact != json.end() && contact->is_object()) event.contact = AppContact::fromJson(*contact);
  return event;
}

}  // namespace tavrello

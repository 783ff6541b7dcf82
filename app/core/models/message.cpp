/*
 * A chat payload gets its JSON form and its copies here. Reading requires both "text" and "sender"
 * to be strings and throws std::invalid_argument otherwise.
 */
#include "core/models/message.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tavrello {
namespace {

QString requireText(const nlohmann::ordered_json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

Message Message::copyWith(const Changes& changes) const {
  Message copy = *this;
  if (changes.text) copy.text = *changes.text;
  if (changes.sender) copy.sender = *changes.sender;
  return copy;
}

nlohmann::ordered_json Message::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["text"] = text.toStdString();
  json["sender"] = sender.toStdString();
  return json;
}

Message Message::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw std::invalid_argument("a message is not an object");
  // With both members bad, the error names "text". The sender is not checked against "me" or
  // "peer", so any text is accepted.
  return Message{requireText(json, "text"), requireText(json, "sender")};
}

}  // namespace tavrello

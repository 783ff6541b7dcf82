#pragma once

#include <QMetaType>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace tavrello {

// One data-channel payload as the screens see it: the local echo of a sent text ("me") or a
// received one ("peer").
struct Message {
  static constexpr char kSenderMe[] = "me";
  static constexpr char kSenderPeer[] = "peer";

  QString text;
  QString sender;

  bool isMe() const { return sender == QLatin1String(kSenderMe); }

  struct Changes {
    std::optional<QString> text;
    std::optional<QString> sender;
  };
  Message copyWith(const Changes& changes) const;

  // {"text", "sender"}.
  nlohmann::ordered_json toJson() const;
  // Throws std::invalid_argument when a member is missing or not a text.
  static Message fromJson(const nlohmann::ordered_json& json);

  bool operator==(const Message&) const = default;
};

}  // namespace tavrello

Q_DECLARE_METATYPE(tavrello::Message)

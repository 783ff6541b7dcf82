#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace tavrello {

// The shell's login callback: finishes a manual login; fails when the backend cannot be reached.
using LoginCallback = std::function<QCoro::Task<void>(QString username)>;
// Called by the validation screen once a code was accepted: (device UUID, user id).
using ValidationCallback = std::function<void(QString deviceUuid, QString userId)>;

// What the account screens need from the services. Production wires the singletons in; tests
// hand in their own.
struct AccountServices {
  using Json = nlohmann::ordered_json;

  std::function<QCoro::Task<Json>(QString username)> connectUser;
  std::function<QCoro::Task<Json>(QString username, QString code)> validateUser;
  std::function<QCoro::Task<Json>(std::optional<QByteArray> avatar, QString email, QString username)> registerUser;
  // Registration on the signaling connection; reports its own problems without failing.
  std::function<QCoro::Task<void>(QString username)> registerOnSignaling;
  // Undoes that registration (closes the signaling session); started, not awaited.
  std::function<void()> closeSignaling;
  std::function<QCoro::Task<void>()> syncHistory;
  // Saved without waiting.
  std::function<void(QString)> saveUserId;
  std::function<void(QString)> saveUsername;
  std::function<void(QString)> saveAvatarUrl;
  std::function<int()> avatarSize;
  std::function<void()> createPushHolder;

  static AccountServices fromSingletons();
};

namespace accounts {
// The reply with its `token` member left out, for the log.
QString withoutToken(const nlohmann::ordered_json& reply);
int statusOf(const nlohmann::ordered_json& reply);
std::optional<QString> textMember(const nlohmann::ordered_json& object, const char* key);
}  // namespace accounts

}  // namespace tavrello

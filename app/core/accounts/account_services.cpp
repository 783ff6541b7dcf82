/*
 * Builds the production AccountServices by wrapping each singleton service call in a lambda. It
 * also provides helpers that read backend replies: a loggable copy without the token, the numeric
 * status, and a member as text.
 */
#include "core/accounts/account_services.h"

#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/firebase_service.h"
#include "core/services/history_service.h"
#include "core/services/preferences_service.h"
#include "core/services/websocket_service.h"
#include "core/util/detached.h"
#include "platform/log.h"

#include <cmath>

namespace tavrello {

AccountServices AccountServices::fromSingletons() {
  AccountServices s;
  s.connectUser = [](QString username) { return ApiService::instance().connectUser(std::move(username)); };
  s.validateUser = [](QString username, QString code) {
    return ApiService::instance().validateUser(std::move(username), std::move(code));
  };
  s.registerUser = [](std::optional<QByteArray> avatar, QString email, QString username) {
    return ApiService::instance().registerUser(std::move(avatar), std::move(email), std::move(username));
  };
  s.registerOnSignaling = [](QString username) { return WebSocketService::instance().registerUser(std::move(username)); };
  // The close task is handed to startDetached instead of being awaited.
  s.closeSignaling = []() { startDetached(lcSignaling, WebSocketService::instance().close(), QStringLiteral("close")); };
  s.syncHistory = []() { return HistoryService::instance().syncWithServer(); };
  s.saveUserId = [](QString id) { PreferencesService::instance().saveUserId(std::move(id)); };
  s.saveUsername = [](QString name) { PreferencesService::instance().saveUsername(std::move(name)); };
  s.saveAvatarUrl = [](QString url) { PreferencesService::instance().saveAvatarUrl(std::move(url)); };
  // Truncated toward zero, e.g. 95.8 becomes 95.
  s.avatarSize = []() { return static_cast<int>(std::trunc(ConfigService::instance().usableAvatarSize())); };
  // Creating the instance is the whole effect; nothing is called on it.
  s.createPushHolder = []() { FirebaseService::instance(); };
  return s;
}

namespace accounts {

QString withoutToken(const nlohmann::ordered_json& reply) {
  nlohmann::ordered_json shown = reply;
  // A non-object reply is dumped unchanged; erasing a missing key does nothing.
  if (shown.is_object()) shown.erase("token");
  return QString::fromStdString(shown.dump());
}

// A missing, non-integer or unparsable status gives 0, e.g. 200 → 200, "200" → 200, "ok" → 0,
// 200.0 → 0.
int statusOf(const nlohmann::ordered_json& reply) {
  if (!reply.is_object()) return 0;
  const auto it = reply.find("status");
  if (it == reply.end()) return 0;
  if (it->is_number_integer()) return it->get<int>();
  if (it->is_string()) return QString::fromStdString(it->get<std::string>()).toInt();
  return 0;
}

// No value for a non-object or for a missing or null member; other non-string types come back as
// their JSON text.
std::optional<QString> textMember(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  // e.g. 42 becomes "42" and true becomes "true".
  return QString::fromStdString(it->dump());  // numbers keep their text form
}

}  // namespace accounts
}  // namespace tavrello

/*
 * Reads typed settings from the environment file through EnvFile, and each lookup falls back to a
 * built-in default when the key is absent. init loads the file once and sets console content
 * logging from DEBUG_MODE. The getters reparse the text on every call.
 */
#include "core/services/config_service.h"

#include "core/services/deployment.h"
#include "core/util/env_file.h"
#include "platform/log.h"

#include <stdexcept>

namespace tavrello {

ConfigService& ConfigService::instance() {
  static ConfigService service(EnvFile::instance());
  return service;
}

ConfigService::ConfigService(EnvFile& env) : _env(env) {}

QCoro::Task<void> ConfigService::init() {
  // Repeated calls return at once. A failed load still marks the service initialized, so the
  // defaults stand.
  if (_initialized) co_return;
  try {
    _env.load(EnvFile::path());
  } catch (const std::exception&) {
    TLOG(lcConfig, QStringLiteral("Warning: Could not load .env file, using default values"));
  }
  // Words of a conversation reach the console only in debug mode.
  log::setContentEnabled(debugMode());
  _initialized = true;
}

QString ConfigService::valueOr(const char* key, const char* fallback) const {
  return _env.value(QLatin1String(key)).value_or(QString::fromUtf8(fallback));
}

QString ConfigService::apiBaseUrl() const { return valueOr("API_BASE_URL", deployment::kApiBaseUrl); }
QString ConfigService::webBaseUrl() const { return valueOr("WEB_BASE_URL", deployment::kWebBaseUrl); }
QString ConfigService::wsUrl() const { return valueOr("WS_URL", deployment::kWsUrl); }
QString ConfigService::stunUrl() const { return valueOr("STUN_URL", deployment::kStunUrl); }
// Trimmed so that a value of only blanks counts as empty, which means no TURN.
QString ConfigService::turnUrl() const { return valueOr("TURN_URL", "").trimmed(); }
// Only the exact text "true" switches it on; "True" or "1" leave it off.
bool ConfigService::debugMode() const { return valueOr("DEBUG_MODE", "false") == QLatin1String("true"); }
bool ConfigService::allowLoopbackCandidates() const {
  return valueOr("ALLOW_LOOPBACK_CANDIDATES", "false") == QLatin1String("true");
}

int ConfigService::callTimeout() const {
  const QString text = valueOr("CALL_TIMEOUT", "30");
  bool ok = false;
  // Surrounding blanks are allowed, so " 45 " gives 45, while "45s" throws.
  const int value = text.trimmed().toInt(&ok, 10);
  if (!ok) throw std::invalid_argument(("Invalid radix-10 number: " + text).toStdString());
  return value;
}

double ConfigService::avatarSize() const {
  const QString text = valueOr("AVATAR_SIZE", "200");
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  if (!ok) throw std::invalid_argument(("Invalid double: " + text).toStdString());
  return value;
}

}  // namespace tavrello

#pragma once

#include <QString>

#include <QCoro/QCoroTask>

namespace tavrello {

class EnvFile;

// Typed configuration values from the environment file, each with a built-in default.
// Values are parsed on every read.
class ConfigService {
 public:
  static ConfigService& instance();
  explicit ConfigService(EnvFile& env);

  QCoro::Task<void> init();
  bool isInitialized() const { return _initialized; }

  QString apiBaseUrl() const;
  QString webBaseUrl() const;
  QString wsUrl() const;
  // STUN server of the peer session ("stun:host:port"; STUN_URL).
  QString stunUrl() const;
  // TURN relays of the peer session ("turn:host:port", several separated by commas; TURN_URL).
  // Empty: no TURN. Their credentials come from the backend for the logged-in user.
  QString turnUrl() const;
  bool debugMode() const;
  // Loopback ICE candidates for tests inside a loopback-only network (ALLOW_LOOPBACK_CANDIDATES);
  // off unless the file says "true".
  bool allowLoopbackCandidates() const;
  // Throw std::invalid_argument when the value does not parse.
  int callTimeout() const;
  double avatarSize() const;
  // AVATAR_SIZE for the code that uses it: a value that does not parse is logged and the default
  // (200) used instead, so that only the picture's size suffers, never a screen that reads it.
  double usableAvatarSize() const;

 private:
  QString valueOr(const char* key, const char* fallback) const;

  EnvFile& _env;
  bool _initialized = false;
};

}  // namespace tavrello

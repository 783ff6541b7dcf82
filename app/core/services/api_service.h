#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace tavrello {

class Clock;
class ConfigService;
class DeviceInfo;
class PreferencesService;

// A backend operation that failed with a text meant for the user ("Update failed", or the
// server's own message).
class ApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request never got an HTTP answer (no network, refused connection, TLS failure).
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer's body is not the JSON object that was expected.
class ResponseFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The application's client of the backend's REST interface. Every request reads the auth token
// afresh; bodies are JSON with their members in a fixed order.
class ApiService {
 public:
  using Json = nlohmann::ordered_json;
  using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

  static ApiService& instance();
  // The base address is read from `config` once, here.
  ApiService(ConfigService& config, PreferencesService& preferences, DeviceInfo& device, Clock& clock);
  ~ApiService();
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  QCoro::Task<Json> connectUser(QString username, std::optional<QString> userId = std::nullopt,
                                std::optional<QString> firebaseToken = std::nullopt);
  QCoro::Task<Json> registerUser(std::optional<QByteArray> avatar, QString email, QString username);
  QCoro::Task<Json> validateUser(QString username, QString code);
  QCoro::Task<Json> getCallHistory();
  QCoro::Task<void> clearCallHistory();
  // {"username", "credential", "ttl", "urls"} for the TURN relay; the credential is a secret.
  QCoro::Task<Json> getTurnCredentials();
  QCoro::Task<void> requestCallback(QString message, QString recipientUsername, QString title);
  QCoro::Task<void> deleteAccount();
  QCoro::Task<Json> updateUser(QByteArray avatar, QString username);
  QCoro::Task<void> sendContactMessage(QString message);
  // Never fails; problems are only printed.
  QCoro::Task<void> log(QString message);

  // "Content-Type" always; "Authorization: Bearer <token>" when asked for and a token is stored.
  QCoro::Task<Headers> _getHeaders(bool includeAuth = true);
  // deviceInfo, timezone, screenResolution; never fails.
  Json _getFingerprintData();
  // The build number, "unknown" when it cannot be read.
  QString _appVersion() const;

  const QString& baseUrl() const { return _baseUrl; }
  // The largest response body read; a larger one fails the request.
  static constexpr qint64 kMaxResponseBytes = 8 * 1024 * 1024;

 private:
  struct Response {
    int status = 0;
    QByteArray body;
  };

  // Sends one request and returns the HTTP answer; throws NetworkError when there is none.
  QCoro::Task<Response> _send(QByteArray method, QString path, std::optional<Json> body, bool includeAuth);
  // Keeps the token of a connect or validate reply, when it has one.
  QCoro::Task<void> _saveTokenFrom(const Json& result);
  QCoro::Task<qint64> _requireUserId(const char* missingText);

  QString _baseUrl;
  PreferencesService& _preferences;
  DeviceInfo& _device;
  Clock& _clock;
  std::unique_ptr<QNetworkAccessManager> _network;
};

}  // namespace tavrello

/*
 * Sends the backend's REST requests as QCoro coroutines over one QNetworkAccessManager. Each
 * public call builds an ordered JSON body and hands it to _send, which adds headers from
 * _getHeaders (reading the stored token each time) and awaits the reply. The caller then decodes
 * the body with decodeObject and turns a non-200 status into ApiError, using the server's
 * "message" when present. connectUser and validateUser also store any returned token through
 * _saveTokenFrom. Transport failures surface as NetworkError and malformed bodies as
 * ResponseFormatError.
 */
#include "core/services/api_service.h"

#include "core/services/config_service.h"
#include "core/services/preferences_service.h"
#include "core/util/time_zone_text.h"
#include "platform/clock.h"
#include "platform/device_info.h"
#include "platform/log.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

#include <QCoro/QCoroNetworkReply>

namespace tavrello {
namespace {

using Json = ApiService::Json;

constexpr char kContentType[] = "application/json";

// QString::toStdString yields UTF-8, which is what the JSON library expects for its strings.
std::string utf8(const QString& text) { return text.toStdString(); }

QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }

// The whole body as one JSON object.
Json decodeObject(const QByteArray& body) {
  Json json;
  try {
    // An empty body fails to parse too, so it also ends as ResponseFormatError.
    json = Json::parse(body.constData(), body.constData() + body.size());
  } catch (const Json::exception& error) {
    throw ResponseFormatError(std::string("The response is not valid JSON: ") + error.what());
  }
  // Valid JSON that is not an object, such as "[1]", is rejected here rather than later when
  // members are looked up.
  if (!json.is_object()) throw ResponseFormatError("The response is not a JSON object");
  return json;
}

// The server's "message" when it sent one, else our own text.
[[noreturn]] void failWithMessage(const Json& body, const char* fallback) {
  // A message that is not text, such as {"message": 5}, falls back to the fixed text.
  auto it = body.find("message");
  if (it != body.end() && it->is_string()) throw ApiError(it->get<std::string>());
  throw ApiError(fallback);
}

// The stored user id as the integer the backend expects.
qint64 userIdNumber(const QString& text) {
  // The pattern admits surrounding blanks and one sign, so " 42 " becomes 42, while "4a" never
  // reaches the conversion and ok stays false.
  static const QRegularExpression decimal(QStringLiteral("^\\s*[+-]?\\d+\\s*$"));
  bool ok = false;
  const qint64 value = decimal.match(text).hasMatch() ? text.trimmed().toLongLong(&ok, 10) : 0;
  // A digit string beyond the qint64 range matches the pattern, but toLongLong clears ok, so it
  // throws as well.
  if (!ok) throw std::invalid_argument(("Invalid radix-10 number: " + text).toStdString());
  return value;
}

struct ReplyDeleter {
  // Used by _send so the reply is released through the event loop whether the coroutine returns or
  // throws.
  void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

}  // namespace

ApiService& ApiService::instance() {
  // Never destroyed: the network manager must not outlive the application object at exit.
  static ApiService* service =
      new ApiService(ConfigService::instance(), PreferencesService::instance(), DeviceInfo::instance(), Clock::instance());
  return *service;
}

ApiService::ApiService(ConfigService& config, PreferencesService& preferences, DeviceInfo& device, Clock& clock)
    : _baseUrl(config.apiBaseUrl()),
      _preferences(preferences),
      _device(device),
      _clock(clock),
      _network(std::make_unique<QNetworkAccessManager>()) {
  // A server that accepts a request and then goes silent fails it after Qt's standard 30 s
  // instead of holding it (and the history store waiting on it) forever.
  _network->setTransferTimeout(QNetworkRequest::DefaultTransferTimeoutConstant);
}

ApiService::~ApiService() = default;

QString ApiService::_appVersion() const {
  try {
    return buildNumberOf(_device.packageVersion()).value_or(QStringLiteral("unknown"));
  } catch (const std::exception&) {
    return QStringLiteral("unknown");
  }
}

QCoro::Task<ApiService::Headers> ApiService::_getHeaders(bool includeAuth) {
  Headers headers{{QByteArrayLiteral("Content-Type"), QByteArray(kContentType)}};
  if (includeAuth) {
    const auto token = co_await _preferences.getAuthToken();
    // With no token stored, the request simply goes without Authorization; that is not an error
    // here.
    if (token) headers.emplace_back(QByteArrayLiteral("Authorization"), "Bearer " + token->toUtf8());
  }
  co_return headers;
}

ApiService::Json ApiService::_getFingerprintData() {
  const QDateTime now = _clock.now();
  Json data = Json::object();
  try {
    // Any throw from the device queries below abandons the partly filled object and uses the
    // fallback instead.
    const QString name = _device.computerName();
    data["deviceInfo"] = utf8(QStringLiteral("desktop|") + deviceMakerName() + QLatin1Char('|') + name);
    data["timezone"] = utf8(timeZoneText(_device.utcOffsetSeconds(now)));
    QString resolution = QStringLiteral("unknown");
    if (const auto size = _device.firstViewLogicalSize()) {
      // Each side is rounded separately, so a logical size of 1279.6 by 720.4 gives "1280x720".
      // With no view size, the value stays "unknown".
      resolution = QString::number(qRound(size->width())) + QLatin1Char('x') + QString::number(qRound(size->height()));
    }
    data["screenResolution"] = utf8(resolution);
    return data;
  } catch (const std::exception& error) {
    TLOG(lcApi, QStringLiteral("Error collecting fingerprint data: ") + describe(error));
  }
  Json fallback = Json::object();
  fallback["deviceInfo"] = "unknown|unknown|unknown";
  // Only the time-zone name is still asked of the device here; the other two fields take fixed
  // texts.
  fallback["timezone"] = utf8(_device.timeZoneName(now));
  fallback["screenResolution"] = "unknown";
  return fallback;
}

QCoro::Task<ApiService::Response> ApiService::_send(QByteArray method, QString path, std::optional<Json> body,
                                                    bool includeAuth) {
  QNetworkRequest request(QUrl(_baseUrl + path));
  // The headers are awaited first because the token lookup is asynchronous; the request is not
  // sent until they are set.
  const Headers headers = co_await _getHeaders(includeAuth);
  for (const auto& [name, value] : headers) {
    // Only a request that carries a body says how it is encoded.
    const bool isContentType = name == "Content-Type";
    // With a body, "application/json" becomes "application/json; charset=utf-8"; a GET without a
    // body sends it plain.
    request.setRawHeader(name, isContentType && body ? value + "; charset=utf-8" : value);
  }
  const QByteArray payload = body ? QByteArray::fromStdString(body->dump()) : QByteArray();
  // Any method other than "GET" is sent as POST, with an empty payload when there is no body.
  std::unique_ptr<QNetworkReply, ReplyDeleter> reply(method == "GET" ? _network->get(request)
                                                                     : _network->post(request, payload));
  // Waits for the reply to finish. Ownership stays with the unique_ptr, so deleteLater runs on
  // every exit below.
  co_await reply.get();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A missing status attribute means no HTTP answer arrived. Any status, including 4xx and 5xx, is
  // returned for the caller to judge.
  if (!status.isValid()) throw NetworkError(reply->errorString().toStdString());
  co_return Response{status.toInt(), reply->readAll()};
}

QCoro::Task<qint64> ApiService::_requireUserId(const char* missingText) {
  const auto userId = co_await _preferences.getUserId();
  if (!userId) throw ApiError(missingText);
  // The stored text must pass userIdNumber, so a malformed id throws std::invalid_argument rather
  // than ApiError.
  co_return userIdNumber(*userId);
}

QCoro::Task<ApiService::Json> ApiService::connectUser(QString username, std::optional<QString> userId,
                                                      std::optional<QString> firebaseToken) {
  Json body = Json::object();
  body["username"] = utf8(username);
  body["platform"] = utf8(clientPlatformName());
  body["appVersion"] = utf8(_appVersion());
  if (userId) body["userId"] = utf8(*userId);
  if (firebaseToken) body["firebaseToken"] = utf8(*firebaseToken);
  // The stored token goes along so that the backend renews a session only for its owner.
  const Response response = co_await _send("POST", QStringLiteral("/users/connect"), body, true);
  // There is no status check here: any answer whose body is a JSON object is returned, and its
  // token, if any, is saved.
  Json result = decodeObject(response.body);
  co_await _saveTokenFrom(result);
  co_return result;
}

QCoro::Task<void> ApiService::_saveTokenFrom(const Json& result) {
  auto token = result.find("token");
  // An absent or JSON null token leaves the stored one unchanged.
  if (token == result.end() || token->is_null()) co_return;
  if (!token->is_string()) throw ResponseFormatError("The token in the response is not a text");
  const QString value = QString::fromStdString(token->get<std::string>());
  co_await _preferences.saveAuthToken(value);
}

QCoro::Task<ApiService::Json> ApiService::registerUser(std::optional<QByteArray> avatar, QString email,
                                                       QString username) {
  Json body = Json::object();
  body["username"] = utf8(username);
  body["email"] = utf8(email);
  body["platform"] = utf8(clientPlatformName());
  body["appVersion"] = utf8(_appVersion());
  // The avatar bytes travel as base64 text inside the JSON body.
  if (avatar) body["avatar"] = avatar->toBase64().toStdString();
  const Response response = co_await _send("POST", QStringLiteral("/users/register"), body, false);
  Json result = decodeObject(response.body);
  // 400 carries the suggested alternative names; the caller reads them.
  if (response.status != 200 && response.status != 400) failWithMessage(result, "Registration failed");
  co_return result;
}

QCoro::Task<ApiService::Json> ApiService::validateUser(QString username, QString code) {
  Json body = Json::object();
  body["username"] = utf8(username);
  body["code"] = utf8(code);
  body["appVersion"] = utf8(_appVersion());
  body["fingerprintData"] = _getFingerprintData();
  const Response response = co_await _send("POST", QStringLiteral("/users/validate"), body, false);
  Json result = decodeObject(response.body);
  // validate sends no Authorization header; the token arrives in the answer and is kept here.
  co_await _saveTokenFrom(result);
  co_return result;
}

QCoro::Task<ApiService::Json> ApiService::getCallHistory() {
  // Always the first page: the path is "/call-history/history?limit=50&offset=0".
  const Response response =
      co_await _send("GET", QStringLiteral("/call-history/history?limit=") + QString::number(50) +
                                QStringLiteral("&offset=") + QString::number(0),
                     std::nullopt, true);
  Json result = decodeObject(response.body);
  if (response.status != 200) failWithMessage(result, "Failed to fetch call history");
  co_return result;
}

QCoro::Task<ApiService::Json> ApiService::getTurnCredentials() {
  const Response response = co_await _send("GET", QStringLiteral("/turn/credentials"), std::nullopt, true);
  Json result = decodeObject(response.body);
  if (response.status != 200) failWithMessage(result, "Failed to fetch TURN credentials");
  co_return result;
}

QCoro::Task<void> ApiService::clearCallHistory() {
  const Response response = co_await _send("POST", QStringLiteral("/call-history/clear_history"), std::nullopt, true);
  // The body is decoded only on failure, so a failed answer that is not a JSON object throws
  // ResponseFormatError instead.
  if (response.status != 200) failWithMessage(decodeObject(response.body), "Failed to clear call history");
}

QCoro::Task<void> ApiService::requestCallback(QString message, QString recipientUsername, QString title) {
  const auto userId = co_await _preferences.getUserId();
  const auto username = co_await _preferences.getUsername();
  // Both values are read before anything is sent; if either is missing, the call stops with
  // ApiError.
  if (!userId || !username) throw ApiError("User ID or username not found");
  Json body = Json::object();
  // Sent as a JSON number, so the stored id must be decimal text.
  body["userId"] = userIdNumber(*userId);
  body["username"] = utf8(*username);
  body["recipientUsername"] = utf8(recipientUsername);
  body["title"] = utf8(title);
  body["body"] = utf8(message);
  const Response response = co_await _send("POST", QStringLiteral("/users/requestCallback"), body, true);
  // The server's message is not read here; any non-200 status gives the fixed text.
  if (response.status != 200) throw ApiError("Failed to request callback");
}

QCoro::Task<void> ApiService::deleteAccount() {
  const auto userId = co_await _preferences.getUserId();
  const auto username = co_await _preferences.getUsername();
  if (!userId || !username) throw ApiError("User ID or username not found");
  Json body = Json::object();
  body["userId"] = userIdNumber(*userId);
  body["username"] = utf8(*username);
  const Response response = co_await _send("POST", QStringLiteral("/users/deleteAccount"), body, true);
  if (response.status != 200) throw ApiError("Failed to delete account");
}

QCoro::Task<ApiService::Json> ApiService::updateUser(QByteArray avatar, QString username) {
  // The id is read and converted before the body is built, so a missing id sends nothing.
  const qint64 userId = co_await _requireUserId("User ID not found");
  Json body = Json::object();
  body["username"] = utf8(username);
  body["userId"] = userId;
  body["avatar"] = avatar.toBase64().toStdString();
  const Response response = co_await _send("POST", QStringLiteral("/users/update"), body, true);
  Json result = decodeObject(response.body);
  if (response.status != 200) failWithMessage(result, "Update failed");
  auto data = result.find("data");
  // The new avatar address is stored only when the answer holds data.avatar as text; otherwise the
  // preferences keep the old one.
  if (data != result.end() && data->is_object()) {
    auto path = data->find("avatar");
    if (path != data->end() && path->is_string()) {
      _preferences.saveAvatarUrl(QString::fromStdString(path->get<std::string>()));
    }
  }
  co_return result;
}

QCoro::Task<void> ApiService::sendContactMessage(QString message) {
  const qint64 userId = co_await _requireUserId("User ID not found");
  Json body = Json::object();
  body["message"] = utf8(message);
  body["userId"] = userId;
  const Response response = co_await _send("POST", QStringLiteral("/users/contact"), body, true);
  if (response.status != 200) throw ApiError("Failed to send message");
}

QCoro::Task<void> ApiService::log(QString message) {
  // The failure text is carried out of the catch handlers, so one log line reports both
  // std::exception texts and anything else thrown.
  std::optional<QString> failure;
  try {
    const auto userId = co_await _preferences.getUserId();
    const auto username = co_await _preferences.getUsername();
    Json body = Json::object();
    body["message"] = utf8(message);
    body["type"] = "INFO";
    // Unlike the other calls, the id goes as text under "user_id", and a missing id or name just
    // omits that member.
    if (userId) body["user_id"] = utf8(*userId);
    if (username) body["username"] = utf8(*username);
    const Response response = co_await _send("POST", QStringLiteral("/users/log"), body, true);
    // A non-200 answer is logged as a warning rather than thrown.
    if (response.status != 200) TLOG(lcApi, QStringLiteral("Warning: Failed to log message: ") + message);
  } catch (const std::exception& error) {
    failure = describe(error);
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  if (failure) TLOG(lcApi, QStringLiteral("Error logging message: ") + *failure);
}

}  // namespace tavrello

#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace tavrello {

// The named channel between the host and the application that carries deep links.
inline constexpr char kDeepLinkChannelName[] = "com.qorlu.tavrello/windows_deep_link";

struct MethodCall {
  QString method;
  nlohmann::ordered_json arguments;  // null when none
};

struct MethodResult {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::success;
  nlohmann::ordered_json value;  // the result on success
  QString errorCode;
  QString errorMessage;

  static MethodResult success(nlohmann::ordered_json value = nullptr) { return {Kind::success, std::move(value), {}, {}}; }
  static MethodResult error(QString code, QString message) { return {Kind::error, nullptr, std::move(code), std::move(message)}; }
  static MethodResult notImplemented() { return {Kind::notImplemented, nullptr, {}, {}}; }
};

// The method-call encoding, as UTF-8 JSON:
//   call:   {"method": "<name>", "arguments": <value or null>}
//   reply:  {"result": <value>} | {"error": {"code": "...", "message": "..."}} | {"notImplemented": true}
// Decoding throws std::invalid_argument on anything else.
QByteArray encodeMethodCall(const MethodCall& call);
MethodCall decodeMethodCall(const QByteArray& bytes);
QByteArray encodeMethodResult(const MethodResult& result);
MethodResult decodeMethodResult(const QByteArray& bytes);

// One end of a named two-way channel. Each end can call methods on the other and answers the
// other's calls with its handler (no handler: not implemented).
class MethodChannel {
 public:
  using Handler = std::function<QCoro::Task<MethodResult>(MethodCall)>;
  virtual ~MethodChannel() = default;
  virtual QString name() const = 0;
  virtual QCoro::Task<MethodResult> invokeMethod(QString method, nlohmann::ordered_json arguments = nullptr) = 0;
  virtual void setMethodCallHandler(Handler handler) = 0;
};

// Two connected ends inside one process (the host and the application share the process on
// every platform this runs on). Every message crosses as encoded bytes.
struct MethodChannelPair {
  std::shared_ptr<MethodChannel> hostEnd;
  std::shared_ptr<MethodChannel> appEnd;
  static MethodChannelPair create(const QString& name);
};

}  // namespace tavrello

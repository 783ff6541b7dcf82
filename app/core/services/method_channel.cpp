/*
 * Connects two in-process channel ends, each a LocalEnd holding a weak pointer to the other.
 * invokeMethod encodes the call as JSON bytes and passes them to the peer's receive. The peer
 * decodes them, runs its handler and encodes the reply, which the caller then decodes. Because the
 * links are weak, neither end keeps the other alive, and a call to an end that is gone returns a
 * "channel-closed" error.
 */
#include "core/services/method_channel.h"

#include <stdexcept>

namespace tavrello {
namespace {
using json = nlohmann::ordered_json;

json parseObject(const QByteArray& bytes) {
  // Parsing without exceptions yields a discarded value on bad input. That value is not an object,
  // so every malformed message surfaces as std::invalid_argument.
  auto parsed = json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  if (!parsed.is_object()) throw std::invalid_argument("Malformed channel message");
  return parsed;
}

QByteArray dump(const json& value) { return QByteArray::fromStdString(value.dump()); }

class LocalEnd final : public MethodChannel {
 public:
  explicit LocalEnd(QString name) : _name(std::move(name)) {}

  QString name() const override { return _name; }

  // Encoded before any coroutine frame exists: g++ 12 destroys a call built from a coroutine's
  // parameters twice.
  QCoro::Task<MethodResult> invokeMethod(QString method, nlohmann::ordered_json arguments) override {
    return send(encodeMethodCall(MethodCall{std::move(method), std::move(arguments)}));
  }

  QCoro::Task<MethodResult> send(QByteArray encoded) {
    auto peer = _peer.lock();
    if (!peer) co_return MethodResult::error(QStringLiteral("channel-closed"), QStringLiteral("The other end is gone"));
    const QByteArray reply = co_await peer->receive(encoded);
    co_return decodeMethodResult(reply);
  }

  void setMethodCallHandler(Handler handler) override { _handler = std::move(handler); }

  // A call that cannot be decoded is answered with a "bad-call" error reply instead of an
  // exception.
  QCoro::Task<QByteArray> receive(QByteArray encodedCall) {
    MethodCall call;
    try {
      call = decodeMethodCall(encodedCall);
    } catch (const std::exception& e) {
      co_return encodeMethodResult(MethodResult::error(QStringLiteral("bad-call"), QString::fromUtf8(e.what())));
    }
    if (!_handler) co_return encodeMethodResult(MethodResult::notImplemented());
    // The handler is copied first, so replacing it through setMethodCallHandler while it is
    // awaited does not destroy the running one.
    auto handler = _handler;
    co_return encodeMethodResult(co_await handler(std::move(call)));
  }

  std::weak_ptr<LocalEnd> _peer;

 private:
  QString _name;
  Handler _handler;
};
}  // namespace

QByteArray encodeMethodCall(const MethodCall& call) {
  json message = json::object();
  message["method"] = call.method.toStdString();
  message["arguments"] = call.arguments;
  return dump(message);
}

MethodCall decodeMethodCall(const QByteArray& bytes) {
  const json message = parseObject(bytes);
  if (!message.contains("method") || !message["method"].is_string()) throw std::invalid_argument("Missing method name");
  // A missing "arguments" member decodes as null.
  return {QString::fromStdString(message["method"].get<std::string>()), message.value("arguments", json())};
}

QByteArray encodeMethodResult(const MethodResult& result) {
  json message = json::object();
  switch (result.kind) {
    case MethodResult::Kind::success: message["result"] = result.value; break;
    case MethodResult::Kind::error:
      message["error"] = {{"code", result.errorCode.toStdString()}, {"message", result.errorMessage.toStdString()}};
      break;
    case MethodResult::Kind::notImplemented: message["notImplemented"] = true; break;
  }
  return dump(message);
}

// "result" is checked first, so a reply carrying it counts as success whatever else it holds. A
// missing error code or message decodes as an empty text.
MethodResult decodeMethodResult(const QByteArray& bytes) {
  const json message = parseObject(bytes);
  if (message.contains("result")) return MethodResult::success(message["result"]);
  if (message.contains("notImplemented")) return MethodResult::notImplemented();
  if (message.contains("error") && message["error"].is_object()) {
    const json& error = message["error"];
    return MethodResult::error(QString::fromStdString(error.value("code", std::string())),
                               QString::fromStdString(error.value("message", std::string())));
  }
  throw std::invalid_argument("Malformed channel reply");
}

// Both ends share the same name. The caller must keep both pointers alive, or calls from the
// remaining end get "channel-closed".
MethodChannelPair MethodChannelPair::create(const QString& name) {
  auto host = std::make_shared<LocalEnd>(name);
  auto app = std::make_shared<LocalEnd>(name);
  host->_peer = app;
  app->_peer = host;
  return {host, app};
}

}  // namespace tavrello

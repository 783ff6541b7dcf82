/*
 * Connects the host's channel interface to the application's in-process method channels.
 * QtHostEngine keeps the host ends by name. CreateChannel wraps one in a QtHostChannel, which
 * sends outgoing calls without waiting for their reply and turns incoming calls into the reply of
 * the host's handler.
 */
#include "qt/qt_host_engine.h"

#include "core/services/method_channel.h"

#include <QCoro/QCoroTask>

namespace tavrello::host {
namespace {

// The host awaits no reply; a failing handler on the other side must not escape.
QCoro::Task<void> ignoreReply(QCoro::Task<MethodResult> reply) {
  try {
    co_await std::move(reply);
  } catch (const std::exception&) {
  }
}

QCoro::Task<MethodResult> answer(MethodCallHandler handler, MethodCall call) {
  // The handler receives only the method name of the call.
  const MethodReply reply = handler(call.method.toStdString());
  // A notImplemented reply maps to the channel's not-implemented result; every other kind is
  // reported as success carrying the reply's value.
  if (reply.kind == MethodReply::Kind::notImplemented) co_return MethodResult::notImplemented();
  co_return MethodResult::success(reply.value);
}

class QtHostChannel : public HostMethodChannel {
 public:
  explicit QtHostChannel(std::shared_ptr<MethodChannel> end) : _end(std::move(end)) {}

  void InvokeMethod(const std::string& method, const MethodArguments& arguments) override {
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    // Arguments are copied into an ordered JSON object; a key given twice keeps the later value.
    for (const auto& [key, value] : arguments) map[key] = value;
    // Started here, outside any coroutine frame (g++ 12 mishandles moved coroutine parameters).
    ignoreReply(_end->invokeMethod(QString::fromStdString(method), std::move(map)));
  }

  void SetMethodCallHandler(MethodCallHandler handler) override {
    // answer takes the handler and the call by value, so each coroutine frame owns its own copies
    // for as long as it runs.
    _end->setMethodCallHandler([handler = std::move(handler)](MethodCall call) { return answer(handler, std::move(call)); });
  }

 private:
  std::shared_ptr<MethodChannel> _end;
};

}  // namespace

void QtHostEngine::AddChannel(std::shared_ptr<MethodChannel> hostEnd) {
  // A second channel with the same name replaces the first.
  _channels[hostEnd->name().toStdString()] = std::move(hostEnd);
}

std::unique_ptr<HostMethodChannel> QtHostEngine::CreateChannel(const std::string& name) {
  auto it = _channels.find(name);
  // Unknown names give nullptr; otherwise each call makes a new wrapper that shares the same host
  // end.
  if (it == _channels.end()) return nullptr;
  return std::make_unique<QtHostChannel>(it->second);
}

}  // namespace tavrello::host

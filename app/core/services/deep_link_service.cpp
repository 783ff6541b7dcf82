#include "core/services/deep_link_service.h"

#include "core/services/event_bus_service.h"
#include "core/services/websocket_service.h"
#include "platform/log.h"

#include <QUrl>

namespace tavrello {
using namespace std::chrono_literals;

namespace {
constexpr char kGetInitialLink[] = "getInitialLink";
constexpr char kOnDeepLink[] = "onDeepLink";
constexpr char kUrlArgument[] = "url";
constexpr char kScheme[] = "tavrello";
constexpr auto kConnectionPoll = 1s;

// notImplemented carries no code or message of its own, so it gets a fixed text.
QString describe(const MethodResult& result) {
  if (result.kind == MethodResult::Kind::notImplemented) return QStringLiteral("No handler for this method");
  return result.errorCode + QStringLiteral(": ") + result.errorMessage;
}
}  // namespace

MethodChannelPair& deepLinkChannelPair() {
  static MethodChannelPair pair = MethodChannelPair::create(QString::fromLatin1(kDeepLinkChannelName));
  return pair;
}

DeepLinkService& DeepLinkService::instance() {
  static auto* service = new DeepLinkService(deepLinkChannelPair().appEnd, EventBusService::instance(),
                                             []() { return WebSocketService::instance().isConnected(); });
  return *service;
}

DeepLinkService::DeepLinkService(std::shared_ptr<MethodChannel> channel, EventBusService& eventBus,
                                 ConnectionProbe isConnected, Clock& clock)
    : _channel(std::move(channel)), _eventBus(eventBus), _isConnected(std::move(isConnected)), _clock(clock) {}

QCoro::Task<void> DeepLinkService::init() {
  TLOG(lcEvents, QStringLiteral("Initializing DeepLinkService..."));
  QString failure;
  try {
    const MethodResult result = co_await _channel->invokeMethod(QString::fromLatin1(kGetInitialLink));
    if (result.kind != MethodResult::Kind::success) {
      failure = describe(result);
    } else {
      const auto& value = result.value;
      // The shown text is "null" for any value that is not a string, and such a value is not
      // queued.
      const QString shown = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QStringLiteral("null");
      TLOG(lcEvents, QStringLiteral("Got Windows initial link: ") + shown);
      if (value.is_string()) {
        _pendingLink = shown;  // the empty text too: it waits like any link and is then ignored
        _waitForWindowsConnectionAndProcessDeepLink();
      }
    }
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  // Channel failures and thrown errors are only logged; init still goes on to install the handler.
  if (!failure.isEmpty()) TLOG(lcEvents, QStringLiteral("Error getting Windows initial deep link: ") + failure);

  QPointer<DeepLinkService> self = this;
  // The QPointer guard answers success without doing any work when the service was destroyed
  // before the call arrived.
  _channel->setMethodCallHandler([self](MethodCall call) -> QCoro::Task<MethodResult> {
    if (!self) co_return MethodResult::success();
    co_return co_await self->onMethodCall(std::move(call));
  });
}

QCoro::Task<MethodResult> DeepLinkService::onMethodCall(MethodCall call) {
  if (call.method == QLatin1String(kOnDeepLink)) {
    TLOG(lcEvents, QStringLiteral("Calling handleDeepLink"));
    QString url;
    if (call.arguments.is_object()) {
      auto it = call.arguments.find(kUrlArgument);
      // A missing or non-text url leaves the empty string, which is queued and later ignored by
      // _handleDeepLink.
      if (it != call.arguments.end() && it->is_string()) url = QString::fromStdString(it->get<std::string>());
    }
    TLOG(lcEvents, QStringLiteral("Received Windows final link: ") + url);
    _pendingLink = url;  // a newer link replaces one still waiting
    _waitForWindowsConnectionAndProcessDeepLink();
  } else {
    TLOG(lcEvents, QStringLiteral("Received Windows unknown method call: ") + call.method +
               QStringLiteral(" with arguments: ") + QString::fromStdString(call.arguments.dump()));
  }
  // The host always gets success, including for unknown methods.
  co_return MethodResult::success();
}

void DeepLinkService::_waitForWindowsConnectionAndProcessDeepLink() {
  if (!_pendingLink) return;
  // Cancels any earlier poll, so only one timer runs for the single pending link.
  _waitTimer.cancel();
  if (_isConnected()) {
    TLOG(lcEvents, QStringLiteral("WebSocket is connected, processing Windows deep link: ") + *_pendingLink);
    processPendingLink();
    return;
  }
  TLOG(lcEvents, QStringLiteral("WebSocket not connected, waiting for Windows deep link..."));
  _waitTimer = _clock.periodic(kConnectionPoll, this, [this]() {
    // Ticks keep the timer running until both a connection and a pending link exist.
    if (!_isConnected() || !_pendingLink) return;
    _waitTimer.cancel();
    TLOG(lcEvents, QStringLiteral("WebSocket connected, processing Windows deep link: ") + *_pendingLink);
    processPendingLink();
  });
}

void DeepLinkService::processPendingLink() {
  const QString link = *_pendingLink;
  // Cleared before handling, so the same link is not delivered twice.
  _pendingLink.reset();
  _handleDeepLink(link);
}

void DeepLinkService::_handleDeepLink(const QString& link) {
  TLOG(lcEvents, QStringLiteral("Handling deep link: ") + link);
  const QUrl uri(link, QUrl::StrictMode);
  // An empty link skips the strict validity check but then fails the scheme test below, so nothing
  // happens.
  if (!link.isEmpty() && !uri.isValid()) {
    TLOG(lcEvents, QStringLiteral("Error handling deep link: ") + uri.errorString());
    return;
  }
  TLOG(lcEvents, QStringLiteral("Parsed URI: scheme=") + uri.scheme() + QStringLiteral(", host=") + uri.host() +
             QStringLiteral(", path=") + uri.path());
  if (uri.scheme() != QLatin1String(kScheme)) return;
  const QString username = uri.host();
  TLOG(lcEvents, QStringLiteral("Extracted username from host: ") + username);
  if (username.isEmpty()) return;
  // The coroutine is started here without being awaited; any failure it meets is logged instead of
  // reaching the caller.
  [](EventBusService& bus, QString name) -> QCoro::Task<void> {
    QString failure;
    try {
      co_await bus.requestCallback(name, std::nullopt);
    } catch (const std::exception& error) {
      failure = QString::fromUtf8(error.what());
    }
    if (!failure.isEmpty()) TLOG(lcEvents, QStringLiteral("Error handling deep link: ") + failure);
  }(_eventBus, username);
}

}  // namespace tavrello

#pragma once

#include "core/services/method_channel.h"
#include "platform/clock.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tavrello {

class EventBusService;

// The deep-link channel of this process. The host answers "getInitialLink" and calls
// "onDeepLink" on `hostEnd`; DeepLinkService::instance() listens on `appEnd`.
MethodChannelPair& deepLinkChannelPair();

// Receives "tavrello://<user name>" links from the host, waits for the signaling connection and
// turns each into a callback event.
class DeepLinkService : public QObject {
  Q_OBJECT

 public:
  using ConnectionProbe = std::function<bool()>;  // is there a signaling channel?

  static DeepLinkService& instance();
  DeepLinkService(std::shared_ptr<MethodChannel> channel, EventBusService& eventBus, ConnectionProbe isConnected,
                  Clock& clock = Clock::instance());

  QCoro::Task<void> init();

  const std::optional<QString>& pendingLink() const { return _pendingLink; }
  bool isWaiting() const { return _waitTimer.isActive(); }

  void _waitForWindowsConnectionAndProcessDeepLink();
  void _handleDeepLink(const QString& link);

 private:
  QCoro::Task<MethodResult> onMethodCall(MethodCall call);
  void processPendingLink();

  std::shared_ptr<MethodChannel> _channel;
  EventBusService& _eventBus;
  ConnectionProbe _isConnected;
  Clock& _clock;
  std::optional<QString> _pendingLink;
  TimerHandle _waitTimer;
};

}  // namespace tavrello

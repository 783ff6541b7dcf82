/*
 * Adapts the WebSocket service to the CallSignaling interface. Each override forwards straight to
 * the matching service member, so handler ids, sending, connection status, reconnection and the
 * pending-call hook are all kept by the service itself.
 */
#include "core/calls/call_signaling.h"

#include "core/services/websocket_service.h"

namespace tavrello {

int WebSocketCallSignaling::addHandler(const QString& type, Handler handler) {
  return _service.addMessageHandler(type, std::move(handler));
}

void WebSocketCallSignaling::removeHandler(const QString& type, int id) { _service.removeMessageHandler(type, id); }

void WebSocketCallSignaling::send(Message message) { _service.sendMessage(std::move(message)); }

bool WebSocketCallSignaling::isConnected() const { return _service.isConnected(); }

void WebSocketCallSignaling::reconnect() { _service.forceReconnect(); }  // started, not awaited

void WebSocketCallSignaling::setPendingCallHook(PendingCallHook hook) { _service.setPendingOfferSetup(std::move(hook)); }

}  // namespace tavrello

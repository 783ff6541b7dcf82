// The peer-session service names its production collaborators in `instance()`, which no fuzz
// target calls. These stand-ins satisfy the linker without pulling in the services behind them;
// reaching one is a fault in the fuzz target.
#include <cstdio>
#include <cstdlib>

#include "core/services/config_service.h"
#include "core/services/turn_credentials.h"
#include "core/services/websocket_service.h"
#include "platform/first_frame.h"
#include "platform/peer_connection.h"

namespace tavrello {
namespace {
[[noreturn]] void unreachable(const char* what) {
  std::fprintf(stderr, "fuzz target reached %s\n", what);
  std::abort();
}
}  // namespace

ConfigService& ConfigService::instance() { unreachable("ConfigService::instance"); }
QString ConfigService::stunUrl() const { unreachable("ConfigService::stunUrl"); }
bool ConfigService::allowLoopbackCandidates() const { unreachable("ConfigService::allowLoopbackCandidates"); }
TurnCredentials& TurnCredentials::instance() { unreachable("TurnCredentials::instance"); }
QCoro::Task<std::vector<IceServer>> TurnCredentials::current() { unreachable("TurnCredentials::current"); }
WebSocketService& WebSocketService::instance() { unreachable("WebSocketService::instance"); }
void WebSocketService::sendMessage(Message) { unreachable("WebSocketService::sendMessage"); }
QCoro::Task<void> WebSocketService::clearLocalPendingCallState() { unreachable("WebSocketService::clearLocalPendingCallState"); }
PeerConnectionFactory& PeerConnectionFactory::engine() { unreachable("PeerConnectionFactory::engine"); }
QCoro::Task<void> firstFrame::released() { unreachable("firstFrame::released"); }

}  // namespace tavrello

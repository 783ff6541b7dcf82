/*
 * Turns each of the three state enums of the peer-to-peer engine into its lowercase W3C name; a
 * value outside an enum's enumerators comes out as "closed".
 */
#include "platform/peer_connection.h"

namespace tavrello {

QString toString(PeerConnectionState state) {
  // No default case, so a compiler warning on unhandled enumerators can flag a state added to
  // PeerConnectionState.
  switch (state) {
    case PeerConnectionState::New: return QStringLiteral("new");
    case PeerConnectionState::Connecting: return QStringLiteral("connecting");
    case PeerConnectionState::Connected: return QStringLiteral("connected");
    case PeerConnectionState::Disconnected: return QStringLiteral("disconnected");
    case PeerConnectionState::Failed: return QStringLiteral("failed");
    case PeerConnectionState::Closed: return QStringLiteral("closed");
  }
  // Reached only for a value that matches no enumerator, such as one cast from an out-of-range
  // integer.
  return QStringLiteral("closed");
}

QString toString(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::New: return QStringLiteral("new");
    case IceConnectionState::Checking: return QStringLiteral("checking");
    case IceConnectionState::Connected: return QStringLiteral("connected");
    case IceConnectionState::Completed: return QStringLiteral("completed");
    case IceConnectionState::Failed: return QStringLiteral("failed");
    case IceConnectionState::Disconnected: return QStringLiteral("disconnected");
    case IceConnectionState::Closed: return QStringLiteral("closed");
  }
  // The same fallback: an unknown ICE state reads as "closed".
  return QStringLiteral("closed");
}

QString toString(DataChannelState state) {
  switch (state) {
    case DataChannelState::Connecting: return QStringLiteral("connecting");
    case DataChannelState::Open: return QStringLiteral("open");
    case DataChannelState::Closing: return QStringLiteral("closing");
    case DataChannelState::Closed: return QStringLiteral("closed");
  }
  // An unknown channel state likewise reads as "closed".
  return QStringLiteral("closed");
}

}  // namespace tavrello

/*
 * Maps each send outcome to the short phrase that log lines use.
 */
#include "core/chat/payloads.h"

namespace tavrello::chat {

QString toString(SendOutcome outcome) {
  switch (outcome) {
    case SendOutcome::sent: return QStringLiteral("sent");
    case SendOutcome::channelNotOpen: return QStringLiteral("channel not open");
    case SendOutcome::tooLarge: return QStringLiteral("too large");
  }
  // A value outside the three enumerators yields empty text.
  return {};
}

}  // namespace tavrello::chat

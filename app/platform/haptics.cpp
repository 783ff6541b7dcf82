/*
 * Backs Haptics::instance() with one static LoggingHaptics whose impacts only write a line to the
 * platform log.
 */
#include "platform/haptics.h"

#include "platform/log.h"

namespace tavrello {

Haptics& Haptics::instance() {
  static LoggingHaptics haptics;
  return haptics;
}

void LoggingHaptics::heavyImpact() { TLOG(lcPlatform, QStringLiteral("Haptic feedback: heavy impact")); }

void LoggingHaptics::mediumImpact() { TLOG(lcPlatform, QStringLiteral("Haptic feedback: medium impact")); }

}  // namespace tavrello

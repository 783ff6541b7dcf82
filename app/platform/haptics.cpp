#include "platform/haptics.h"

#include "platform/log.h"

namespace tavrello {

Haptics& Haptics::instance() {
  static LoggingHaptics haptics;
  return haptics;
}

void LoggingHaptics::heavyImpact() { log::print(QStringLiteral("Haptic feedback: heavy impact")); }

void LoggingHaptics::mediumImpact() { log::print(QStringLiteral("Haptic feedback: medium impact")); }

}  // namespace tavrello

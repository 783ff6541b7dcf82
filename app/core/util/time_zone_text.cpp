/*
 * Formats a UTC offset in seconds as GMT text: 19800 gives "GMT+5:30", and -12600 gives hours -3
 * and minutes 30, so "GMT-3:30".
 */
#include "core/util/time_zone_text.h"

#include <cstdlib>

namespace tavrello {

QString timeZoneText(int offsetSeconds) {
  const int hours = offsetSeconds / 3600;
  const int minutes = std::abs(offsetSeconds / 60) % 60;
  if (hours == 0 && minutes == 0) return QStringLiteral("GMT");
  QString text = QStringLiteral("GMT");
  if (hours >= 0) text += QLatin1Char('+');
  text += QString::number(hours);
  if (minutes != 0) text += QLatin1Char(':') + QStringLiteral("%1").arg(minutes, 2, 10, QLatin1Char('0'));
  return text;
}

}  // namespace tavrello

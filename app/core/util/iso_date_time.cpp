/*
 * Converts between QDateTime and ISO 8601 text. The formatter writes local time to the millisecond
 * without a zone. The parser checks the text against one expression and builds the date and time
 * from its captures. It then applies the optional UTC offset and converts the result to local
 * time.
 */
#include "core/util/iso_date_time.h"

#include <QRegularExpression>

#include <cstdlib>
#include <stdexcept>

namespace tavrello {

QString formatLocalIsoDateTime(const QDateTime& time) {
  const QDateTime local = time.toLocalTime();
  const QDate date = local.date();
  const QTime clock = local.time();
  // Example: year 12345 gives "+012345", and year -44 gives "-000044".
  const int year = date.year();
  // Years outside 0..9999 get a sign and six digits, as ISO 8601's expanded form.
  const QString yearText = (year >= 0 && year <= 9999)
                               ? QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0'))
                               : (year < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
                                     QStringLiteral("%1").arg(std::abs(year), 6, 10, QLatin1Char('0'));
  auto two = [](int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
  return yearText + QLatin1Char('-') + two(date.month()) + QLatin1Char('-') + two(date.day()) + QLatin1Char('T') +
         two(clock.hour()) + QLatin1Char(':') + two(clock.minute()) + QLatin1Char(':') + two(clock.second()) +
         QLatin1Char('.') + QStringLiteral("%1").arg(clock.msec(), 3, 10, QLatin1Char('0'));
}

QDateTime parseIsoDateTime(const QString& text) {
  // The date and time parts, an optional fraction of any length, an optional zone.
  static const QRegularExpression pattern(QStringLiteral(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?(Z|z|[+-]\d{2}(?::?\d{2})?)?$)"));
  const auto match = pattern.match(text);
  if (!match.hasMatch()) throw std::invalid_argument(("Invalid date format: " + text).toStdString());
  const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
  int msec = 0;
  // The fraction is cut or padded to three digits with no rounding: ".5" gives 500 ms, and
  // ".123456" gives 123.
  if (match.hasCaptured(7)) msec = match.captured(7).left(3).leftJustified(3, QLatin1Char('0')).toInt();
  // A missing hour, minute or second capture is empty and toInt gives 0, so "2024-05-01" means
  // local midnight.
  const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(), msec);
  if (!date.isValid() || !time.isValid()) throw std::invalid_argument(("Invalid date format: " + text).toStdString());
  if (!match.hasCaptured(8)) return QDateTime(date, time);
  const QString zone = match.captured(8);
  int offset = 0;
  if (zone != QLatin1String("Z") && zone != QLatin1String("z")) {
    const QString digits = QString(zone.mid(1)).remove(QLatin1Char(':'));
    // With the colon removed, the first two digits are hours and the rest are minutes: "+05:30"
    // gives 19800 seconds, and "-03" gives -10800.
    offset = digits.left(2).toInt() * 3600 + (digits.size() > 2 ? digits.mid(2).toInt() * 60 : 0);
    if (zone.startsWith(QLatin1Char('-'))) offset = -offset;
  }
  return QDateTime(date, time, Qt::OffsetFromUTC, offset).toLocalTime();
}

}  // namespace tavrello

#pragma once

#include <QDateTime>
#include <QString>

namespace tavrello {

// "2024-05-01T14:03:09.120": the local date-time without a zone designator, three digits of
// milliseconds (the record keeps no finer time, so the optional microsecond digits never appear).
QString formatLocalIsoDateTime(const QDateTime& time);

// Reads ISO 8601 text with or without a zone designator ("Z", "+05:30") and returns it in local
// time; text without a zone is read as local time. Throws std::invalid_argument otherwise.
QDateTime parseIsoDateTime(const QString& text);

}  // namespace tavrello

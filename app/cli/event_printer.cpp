/*
 * Turns each run event into one flushed line of output: with JSON on, an ordered object whose
 * first members are the event name and UTC time; otherwise the local time and the plain text.
 */
#include "cli/event_printer.h"

namespace tavrello::cli {

void EventPrinter::event(const char* name, const Json& fields, const QString& text, const QDateTime& when) {
  if (_json) {
    Json line;
    line["event"] = name;
    line["time"] = when.toUTC().toString(Qt::ISODateWithMs).toStdString();
    if (fields.is_object()) {
      // Copied after the two fixed members, so a field named "event" or "time" overwrites those
      // values in place.
      for (const auto& [key, value] : fields.items()) line[key] = value;
    }
    // Replacement characters instead of an exception: the text may come from the peer.
    const std::string dumped = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(_out, "%s\n", dumped.c_str());
  } else {
    const QString stamp = when.toLocalTime().toString(QStringLiteral("HH:mm:ss.zzz"));
    std::fprintf(_out, "[%s] %s\n", stamp.toUtf8().constData(), text.toUtf8().constData());
  }
  std::fflush(_out);
}

void EventPrinter::prompt(const QString& text) {
  if (_json) return;
  std::fprintf(_out, "%s", text.toUtf8().constData());
  std::fflush(_out);
}

}  // namespace tavrello::cli

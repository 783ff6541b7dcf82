#pragma once

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace tavrello::cli {

// Writes the events of a run to standard output: one line of text each, or one JSON object each
// with --json ({"event": ..., "time": ..., ...}).
class EventPrinter {
 public:
  using Json = nlohmann::ordered_json;

  EventPrinter(bool json, std::FILE* out = stdout) : _json(json), _out(out) {}

  bool json() const { return _json; }
  // `fields` are added after "event" and "time"; `text` is the line shown without --json.
  void event(const char* name, const Json& fields, const QString& text, const QDateTime& when);
  // A question for the user; nothing in JSON mode (the event that prompted it says enough).
  void prompt(const QString& text);

 private:
  bool _json;
  std::FILE* _out;
};

}  // namespace tavrello::cli

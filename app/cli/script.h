#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace tavrello::cli {

// One step of a --script file: text to type (ending with the line break that finishes its last
// word) or a pause.
struct ScriptStep {
  enum class Kind { type, pause };
  Kind kind = Kind::type;
  QString text;
  int milliseconds = 0;

  bool operator==(const ScriptStep&) const = default;
};

struct Script {
  std::vector<ScriptStep> steps;
  // "line N: ..." when the file cannot be used; no steps then.
  std::optional<QString> error;
};

// The longest pause a script may ask for (an hour).
inline constexpr int kMaxPauseMs = 3'600'000;

// Lines are typed as they are; a line that is only "<pause MS>" (spaces around allowed) waits.
// Blank lines type nothing.
Script parseScript(const QString& text);

}  // namespace tavrello::cli

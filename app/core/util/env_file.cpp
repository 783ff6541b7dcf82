/*
 * Holds KEY=VALUE settings from an environment file in one process-wide instance. load reads the
 * file and hands its text to the parser, which builds a fresh table that replaces the old one.
 */
#include "core/util/env_file.h"

#include <QFile>

#include <stdexcept>

namespace tavrello {
namespace {
QString& overridePath() {
  static QString path;
  return path;
}
}  // namespace

EnvFile& EnvFile::instance() {
  static EnvFile env;
  return env;
}

void EnvFile::load(const QString& path) {
  // Everything is cleared before the open, so a failed open leaves the instance empty and not
  // loaded.
  _values.clear();
  _loaded = false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    throw std::runtime_error(
        QStringLiteral("Cannot open the environment file %1: %2").arg(path, file.errorString()).toStdString());
  }
  loadFromText(QString::fromUtf8(file.readAll()));
}

void EnvFile::loadFromText(const QString& text) {
  _values = parse(text);
  _loaded = true;
}

std::optional<QString> EnvFile::value(const QString& key) const {
  auto it = _values.constFind(key);
  if (it == _values.constEnd()) return std::nullopt;
  return *it;
}

QString EnvFile::path() {
  // Precedence is the override, then TAVRELLO_ENV_FILE, then the bundled resource; an empty value
  // at either of the first two levels falls through to the next.
  if (!overridePath().isEmpty()) return overridePath();
  const QString fromEnvironment = qEnvironmentVariable("TAVRELLO_ENV_FILE");
  if (!fromEnvironment.isEmpty()) return fromEnvironment;
  return QStringLiteral(":/assets/.env");
}

void EnvFile::setOverridePath(const QString& path) { overridePath() = path; }

QHash<QString, QString> EnvFile::parse(const QString& text) {
  QHash<QString, QString> values;
  const auto lines = text.split(QLatin1Char('\n'));
  for (QString line : lines) {
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (line.startsWith(QLatin1String("export "))) line = line.mid(7).trimmed();
    const auto eq = line.indexOf(QLatin1Char('='));
    // Lines without "=" are skipped, and so are lines with an empty key, where eq is 0 as in "=x".
    if (eq <= 0) continue;
    const QString key = line.left(eq).trimmed();
    QString value = line.mid(eq + 1).trimmed();
    // Matching quotes are stripped without unescaping, so KEY="a # b" gives a # b.
    if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
        value.back() == value.front()) {
      value = value.mid(1, value.size() - 2);
    } else {
      // An unquoted value ends at a comment.
      const auto hash = value.indexOf(QLatin1String(" #"));
      // Only " #" starts a comment, so KEY=a#b keeps a#b.
      if (hash >= 0) value = value.left(hash).trimmed();
    }
    // A repeated key keeps its last value.
    values.insert(key, value);
  }
  return values;
}

}  // namespace tavrello

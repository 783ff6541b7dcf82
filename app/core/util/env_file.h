#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace tavrello {

// The values of the environment file ".env" (KEY=VALUE lines). Loading replaces what was loaded
// before; a failed load leaves no values at all.
class EnvFile {
 public:
  static EnvFile& instance();

  // Throws std::runtime_error when the file is missing or unreadable.
  void load(const QString& path);
  void loadFromText(const QString& text);
  void clear() { _values.clear(); }

  std::optional<QString> value(const QString& key) const;
  bool isLoaded() const { return _loaded; }

  // Where the environment file is read from: `--env-file PATH` or TAVRELLO_ENV_FILE when given,
  // else the copy built into the application's assets.
  static QString path();
  static void setOverridePath(const QString& path);

  static QHash<QString, QString> parse(const QString& text);

 private:
  QHash<QString, QString> _values;
  bool _loaded = false;
};

}  // namespace tavrello

/*
 * Resolves where the application keeps its per-user files and its keychain entry. An optional
 * profile gives each profile its own folder and secret name. The profile comes from
 * TAVRELLO_PROFILE or setProfile(), and every path function checks it again.
 */
#include "platform/app_paths.h"

#include <QStandardPaths>

namespace tavrello::paths {
namespace {
QString& profileName() {
  // Read once, on the first call; setProfile() replaces it afterwards.
  static QString name = qEnvironmentVariable("TAVRELLO_PROFILE");
  return name;
}

bool isSafeProfileName(const QString& name) {
  // Accepts 1 to 32 ASCII letters, digits, '_' or '-': "dev-2" passes, while "../x" falls back to
  // no profile.
  if (name.isEmpty() || name.size() > 32) return false;
  for (QChar c : name) {
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_') && c != QLatin1Char('-')) return false;
  }
  return true;
}
}  // namespace

void setProfile(const QString& name) { profileName() = name; }

QString profile() {
  // The profile becomes part of a path: anything but a plain name is ignored.
  return isSafeProfileName(profileName()) ? profileName() : QString();
}

QString dataDir() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Tavrello");
  if (!profile().isEmpty()) base += QStringLiteral("/profiles/") + profile();
  return base;
}

QString preferencesFile() { return dataDir() + QStringLiteral("/preferences.json"); }

QString secretServiceName() {
  return profile().isEmpty() ? QStringLiteral("Tavrello") : QStringLiteral("Tavrello-") + profile();
}

}  // namespace tavrello::paths

/*
 * Picks the folder holding the sound effects. The overload taking places builds candidate paths in
 * a fixed order and returns the first that exists as a directory. The other overload feeds it Qt's
 * program, data and working directories and logs the choice.
 */
#include "platform/sound_player.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tavrello {
namespace {

QString soundsBelow(const QString& base) {
  return QDir::cleanPath(base + QStringLiteral("/assets/sounds"));
}

}  // namespace

QString findSoundsDirectory(const QString& programDir, const QStringList& dataDirs, const QString& currentDir) {
  QStringList candidates;
  if (!programDir.isEmpty()) {
    // For programDir "/opt/t/bin" the candidates are "/opt/t/bin/assets/sounds", then
    // "/opt/t/share/tavrello/assets/sounds" after cleanPath.
    candidates << soundsBelow(programDir) << soundsBelow(programDir + QStringLiteral("/../share/tavrello"));
  }
  for (const QString& dataDir : dataDirs) candidates << soundsBelow(dataDir + QStringLiteral("/tavrello"));
  for (const QString& dir : candidates) {
    if (QFileInfo(dir).isDir()) return dir;
  }
  // This fallback is returned without checking that it exists.
  return soundsBelow(currentDir);
}

QString findSoundsDirectory() {
  const QString found = findSoundsDirectory(QCoreApplication::applicationDirPath(),
                                            QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation),
                                            QDir::currentPath());
  // Names the folder in use, so an installed copy can be told from a build tree.
  TLOG(lcSound, QStringLiteral("Sound effects from ") + found);
  return found;
}

}  // namespace tavrello

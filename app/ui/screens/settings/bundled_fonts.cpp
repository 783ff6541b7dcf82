#include "ui/screens/settings/bundled_fonts.h"

#include "platform/log.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>

namespace tavrello {

namespace {

struct Entry {
  BundledFamily font;
  QString filePrefix;  // built-in files start with it; empty: from a system package
};

QList<Entry>& entries() {
  static QList<Entry> list = {
      {{QStringLiteral("Roboto"), QStringLiteral("Roboto")}, QString()},
      {{QStringLiteral("OpenSans"), QStringLiteral("Open Sans")}, QString()},
      {{QStringLiteral("Montserrat"), QStringLiteral("Montserrat")}, QStringLiteral("montserrat-")},
      {{QStringLiteral("Lato"), QStringLiteral("Lato")}, QString()},
      {{QStringLiteral("Poppins"), QStringLiteral("Poppins")}, QStringLiteral("poppins-")},
      {{QStringLiteral("PlayfairDisplay"), QStringLiteral("Playfair Display")}, QStringLiteral("playfair-display-")},
      {{QStringLiteral("SourceCodePro"), QStringLiteral("Source Code Pro")}, QStringLiteral("source-code-pro-")},
      {{QStringLiteral("DancingScript"), QStringLiteral("Dancing Script")}, QString()},
      {{QStringLiteral("Pacifico"), QStringLiteral("Pacifico")}, QStringLiteral("pacifico-")},
      {{QStringLiteral("ComicNeue"), QStringLiteral("Comic Neue")}, QString()},
  };
  return list;
}

}  // namespace

QList<BundledFamily> bundledFamilies() {
  QList<BundledFamily> list;
  for (const Entry& e : entries()) list << e.font;
  return list;
}

void loadBundledFonts() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  QDirIterator files(QStringLiteral(":/assets/fonts"), {QStringLiteral("*.woff2")}, QDir::Files);
  while (files.hasNext()) {
    const QString path = files.next();
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0) {
      log::print(QStringLiteral("Could not load font ") + path);
      continue;
    }
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    const QString file = QFileInfo(path).fileName();
    for (Entry& e : entries()) {
      // Some packaged files name their family after their default weight ("Montserrat Thin"):
      // words are then drawn in the family the file really registers.
      if (!e.filePrefix.isEmpty() && file.startsWith(e.filePrefix) && !families.isEmpty() &&
          !families.contains(e.font.family)) {
        e.font.family = families.first();
      }
    }
  }
  // The stored names have no spaces; without a mapping they would fall back to the default font.
  for (const Entry& e : entries()) {
    if (e.font.name != e.font.family) QFont::insertSubstitution(e.font.name, e.font.family);
  }
}

}  // namespace tavrello

#include "ui/screens/settings/bundled_fonts.h"

#include "platform/log.h"

#include <QDirIterator>
#include <QFont>
#include <QFontDatabase>

namespace tavrello {

namespace {

const QList<BundledFamily>& entries() {
  // Roboto, Open Sans, Lato, Dancing Script and Comic Neue come from system packages; the
  // others are built in.
  static const QList<BundledFamily> list = {
      {QStringLiteral("Roboto"), QStringLiteral("Roboto")},
      {QStringLiteral("OpenSans"), QStringLiteral("Open Sans")},
      {QStringLiteral("Montserrat"), QStringLiteral("Montserrat")},
      {QStringLiteral("Lato"), QStringLiteral("Lato")},
      {QStringLiteral("Poppins"), QStringLiteral("Poppins")},
      {QStringLiteral("PlayfairDisplay"), QStringLiteral("Playfair Display")},
      {QStringLiteral("SourceCodePro"), QStringLiteral("Source Code Pro")},
      {QStringLiteral("DancingScript"), QStringLiteral("Dancing Script")},
      {QStringLiteral("Pacifico"), QStringLiteral("Pacifico")},
      {QStringLiteral("ComicNeue"), QStringLiteral("Comic Neue")},
  };
  return list;
}

}  // namespace

QList<BundledFamily> bundledFamilies() {
  return entries();
}

void loadBundledFonts() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  QDirIterator files(QStringLiteral(":/assets/fonts"), {QStringLiteral("*.woff2"), QStringLiteral("*.ttf")},
                     QDir::Files);
  while (files.hasNext()) {
    const QString path = files.next();
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0) TLOG(lcUi, QStringLiteral("Could not load font ") + path);
  }
  // The stored names have no spaces; without a mapping they would fall back to the default font.
  for (const BundledFamily& f : entries()) {
    if (f.name != f.family) QFont::insertSubstitution(f.name, f.family);
  }
}

}  // namespace tavrello

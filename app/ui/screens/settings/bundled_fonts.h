#pragma once

#include <QList>
#include <QString>

namespace tavrello {

// A font choice of the chat settings and the family that provides it.
struct BundledFamily {
  QString name;    // as stored in the settings ("OpenSans")
  QString family;  // the font's own family name ("Open Sans")
};

// The ten families words can be drawn in. Five come from the system's font packages, five are
// built into the program; each stored name is mapped to its family.
QList<BundledFamily> bundledFamilies();

// Registers the built-in font files and the name mappings; safe to call more than once.
void loadBundledFonts();

}  // namespace tavrello

#pragma once

#include "core/models/settings.h"

#include <QColor>
#include <QPalette>

namespace tavrello::theme {

// The brand colour everything is derived from (ARGB FF00B2FF).
inline QColor brandColor() { return QColor::fromRgba(0xFF00B2FFu); }

QPalette lightPalette();
QPalette darkPalette();

// Remembers the platform's own palette so that "system" can follow it.
void captureSystemPalette();
bool systemPrefersDark();

// Applies the light or dark scheme to the whole application at once.
void apply(ThemeMode mode);
bool isDark(ThemeMode mode);

}  // namespace tavrello::theme

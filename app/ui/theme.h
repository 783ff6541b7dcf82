#pragma once

#include "core/models/settings.h"

#include <QColor>
#include <QFont>
#include <QPalette>

namespace tavrello::theme {

// The brand colour everything is derived from (ARGB FF00B2FF).
inline QColor brandColor() { return QColor::fromRgba(0xFF00B2FFu); }

// Destructive actions and hang-up (red), answering a call (green).
inline QColor dangerColor() { return QColor::fromRgba(0xFFE53935u); }
inline QColor acceptColor() { return QColor::fromRgba(0xFF43A047u); }

QPalette lightPalette();
QPalette darkPalette();

// Remembers the platform's own palette so that "system" can follow it.
void captureSystemPalette();
bool systemPrefersDark();

// `font` with the colour emoji font as its first fallback, so emoji are drawn in colour rather
// than by whatever other installed font happens to hold a black-and-white glyph.
QFont withColourEmoji(QFont font);
// `font` with the colour emoji font first: for texts made only of emoji, some of which other
// fonts also hold in black and white.
QFont emojiFirst(QFont font);

// Applies the light or dark scheme to the whole application at once.
void apply(ThemeMode mode);
bool isDark(ThemeMode mode);

}  // namespace tavrello::theme

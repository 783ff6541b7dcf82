#pragma once

#include <QColor>
#include <QIcon>

namespace tavrello::home {

enum class Glyph { menu, call, callEnd, help, clear, share, play, people, settings, remove, phone, info, feedback,
                   logout, callback, forward, bulb };

// Small single-colour icons drawn from symbol glyphs, so every screen gets the same set without
// image files.
QIcon icon(Glyph glyph, const QColor& color, int size = 24);
QPixmap pixmap(Glyph glyph, const QColor& color, int size = 24);

}  // namespace tavrello::home

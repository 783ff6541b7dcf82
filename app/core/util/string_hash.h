#pragma once

#include <QColor>
#include <QString>

namespace tavrello {

// A non-negative hash of a text that is the same in every run and on every platform (32-bit
// FNV-1a over the UTF-8 bytes, kept to 31 bits). Contact colour indexes and avatar colours use it.
int stableStringHash(const QString& text);

inline constexpr int kAvatarPaletteSize = 18;

// Any integer (a colour index or a hash) to a palette position: the non-negative remainder.
int avatarPaletteIndex(qint64 value);

// The palette entry at avatarPaletteIndex(value).
QColor avatarPaletteColor(qint64 value);

// The palette colour of a text: its stable hash into the palette.
inline QColor avatarColorForText(const QString& text) { return avatarPaletteColor(stableStringHash(text)); }

}  // namespace tavrello

#include "core/util/string_hash.h"

#include <array>
#include <cstdint>

namespace tavrello {
namespace {

// Material Design 500 shades: red, pink, purple, deep purple, indigo, blue, light blue, cyan,
// teal, green, light green, lime, yellow, amber, orange, deep orange, brown, blue grey.
constexpr std::array<QRgb, kAvatarPaletteSize> kPalette = {
    0xFFF44336, 0xFFE91E63, 0xFF9C27B0, 0xFF673AB7, 0xFF3F51B5, 0xFF2196F3,
    0xFF03A9F4, 0xFF00BCD4, 0xFF009688, 0xFF4CAF50, 0xFF8BC34A, 0xFFCDDC39,
    0xFFFFEB3B, 0xFFFFC107, 0xFFFF9800, 0xFFFF5722, 0xFF795548, 0xFF607D8B,
};

}  // namespace

int stableStringHash(const QString& text) {
  std::uint32_t hash = 2166136261u;
  for (const char byte : text.toUtf8()) {
    hash ^= static_cast<std::uint8_t>(byte);
    hash *= 16777619u;
  }
  return static_cast<int>(hash & 0x7FFFFFFFu);
}

int avatarPaletteIndex(qint64 value) {
  const qint64 remainder = value % kAvatarPaletteSize;
  return static_cast<int>(remainder < 0 ? remainder + kAvatarPaletteSize : remainder);
}

QColor avatarPaletteColor(qint64 value) { return QColor::fromRgba(kPalette[static_cast<size_t>(avatarPaletteIndex(value))]); }

}  // namespace tavrello

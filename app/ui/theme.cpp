/*
 * Builds the app's light and dark palettes from the brand colour, adds a colour emoji font family
 * to fonts, and applies a theme to the whole application. The first call to `apply` snapshots the
 * application palette before replacing it. That way system mode keeps comparing the platform's
 * original colours rather than the app's own. Style and font are set once, and the palette on
 * every call.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QStyleFactory>

namespace tavrello::theme {
namespace {
QPalette& systemPalette() {
  static QPalette palette;
  return palette;
}
// Keeps the snapshot to one capture, since every later capture would read the palette this file
// installed.
bool g_captured = false;

// Maps six colours onto the palette roles; disabled text, button text and window text all fall
// back to the muted colour.
QPalette build(const QColor& window, const QColor& surface, const QColor& text, const QColor& muted,
               const QColor& primary, const QColor& onPrimary) {
  QPalette p;
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, surface);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::PlaceholderText, muted);
  p.setColor(QPalette::Button, surface);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, primary);
  p.setColor(QPalette::HighlightedText, onPrimary);
  p.setColor(QPalette::ToolTipBase, surface);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Link, primary);
  p.setColor(QPalette::BrightText, onPrimary);
  p.setColor(QPalette::Disabled, QPalette::Text, muted);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, muted);
  p.setColor(QPalette::Disabled, QPalette::WindowText, muted);
  return p;
}
}  // namespace

QPalette lightPalette() {
  const QColor brand = brandColor();
  return build(QColor(0xF6, 0xFA, 0xFE), Qt::white, QColor(0x17, 0x1C, 0x20), QColor(0x6F, 0x79, 0x80),
               brand.darker(125), Qt::white);
}

QPalette darkPalette() {
  const QColor brand = brandColor();
  return build(QColor(0x0F, 0x14, 0x18), QColor(0x1A, 0x21, 0x27), QColor(0xDE, 0xE3, 0xE8),
               QColor(0x8B, 0x95, 0x9E), brand.lighter(115), QColor(0x00, 0x33, 0x4A));
}

// Appends the emoji family as a last fallback when it is absent. An empty family list is seeded
// with the current family so that family stays primary.
QFont withColourEmoji(QFont font) {
  static const QString emoji = QStringLiteral("Noto Color Emoji");
  QStringList families = font.families();
  if (families.isEmpty()) families << font.family();
  if (!families.contains(emoji)) families << emoji;
  font.setFamilies(families);
  return font;
}

// Moves the emoji family to the front without duplicating it, e.g. ["Inter", "Noto Color Emoji"]
// becomes ["Noto Color Emoji", "Inter"].
QFont emojiFirst(QFont font) {
  static const QString emoji = QStringLiteral("Noto Color Emoji");
  QStringList families = font.families();
  if (families.isEmpty()) families << font.family();
  families.removeAll(emoji);
  families.prepend(emoji);
  font.setFamilies(families);
  return font;
}

void captureSystemPalette() {
  if (g_captured) return;
  systemPalette() = QApplication::palette();
  g_captured = true;
}

// Dark means the window background is less light than its text, judged on the captured snapshot.
bool systemPrefersDark() {
  const QPalette& p = systemPalette();
  return p.color(QPalette::Window).lightness() < p.color(QPalette::WindowText).lightness();
}

bool isDark(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light: return false;
    case ThemeMode::dark: return true;
    case ThemeMode::system: return systemPrefersDark();
  }
  // Reached only for a value outside the three enumerators.
  return true;
}

void apply(ThemeMode mode) {
  // Must run before setPalette below, or the snapshot would hold the app palette.
  captureSystemPalette();
  static bool styled = false;
  if (!styled) {
    if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
    QApplication::setFont(withColourEmoji(QApplication::font()));
    styled = true;
  }
  QApplication::setPalette(isDark(mode) ? darkPalette() : lightPalette());
}

}  // namespace tavrello::theme

/*
 * Checks that applying a theme mode changes the application palette at once. Light gives a bright
 * window colour, dark a dark one, and system matches the dark palette exactly when the system
 * prefers dark. Both palettes' highlight colours are expected to share the brand colour's hue.
 */
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <QApplication>

namespace tavrello {

TEST(Theme, ModesSwitchTheWholeApplicationAtOnce) {
  theme::captureSystemPalette();
  theme::apply(ThemeMode::light);
  EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 200);
  theme::apply(ThemeMode::dark);
  EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 60);
  theme::apply(ThemeMode::system);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window) == theme::darkPalette().color(QPalette::Window),
            theme::systemPrefersDark());
  // Both schemes come from the brand colour.
  EXPECT_EQ(theme::brandColor().rgba(), 0xFF00B2FFu);
  EXPECT_EQ(theme::lightPalette().color(QPalette::Highlight).hue(), theme::brandColor().hue());
  EXPECT_EQ(theme::darkPalette().color(QPalette::Highlight).hue(), theme::brandColor().hue());
}

}  // namespace tavrello

#include "ui/widgets/icons.h"

#include <QIcon>
#include <QImage>

#include <gtest/gtest.h>

#include <map>

namespace tavrello {

TEST(Icons, DrawnFromTheSetAtTheRatioTheyAreShownAt) {
  ASSERT_TRUE(icons::exists(QStringLiteral("call_end")));
  const QColor red(0xE5, 0x39, 0x35);
  // Share of the drawn pixels that are fully covered: drawn for two device pixels per pixel the
  // edges stay one device pixel thin, where a scaled-up picture would blur them.
  std::map<qreal, double> solidShare;
  for (const qreal ratio : {1.0, 2.0}) {
    SCOPED_TRACE(ratio);
    const QPixmap picture = icons::pixmap(QStringLiteral("call_end"), red, 24, ratio);
    EXPECT_EQ(picture.size(), QSize(24, 24) * ratio) << "one device pixel per pixel";
    EXPECT_EQ(picture.devicePixelRatio(), ratio);
    const QImage image = picture.toImage();
    int solid = 0, drawn = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.alpha() == 0) continue;
        ++drawn;
        if (c.alpha() == 255) {
          ++solid;
          EXPECT_EQ(c.rgb(), red.rgb());
        }
      }
    }
    ASSERT_GT(solid, 0) << "a glyph, not an empty square";
    solidShare[ratio] = double(solid) / drawn;
  }
  EXPECT_GT(solidShare[2.0], solidShare[1.0]);
  // Any size of a QIcon is drawn for that size.
  const QIcon icon = icons::icon(QStringLiteral("settings"), Qt::black);
  EXPECT_EQ(icon.pixmap(QSize(40, 40), 2.0).size(), QSize(80, 80));
  EXPECT_FALSE(icon.isNull());
}

TEST(Icons, AMisspeltNameDrawsNothingAndIsReported) {
  EXPECT_FALSE(icons::exists(QStringLiteral("no_such_icon")));
  EXPECT_TRUE(icons::icon(QStringLiteral("no_such_icon"), Qt::black).isNull());
  EXPECT_TRUE(icons::unknownNames().contains(QStringLiteral("no_such_icon")));
}

}  // namespace tavrello

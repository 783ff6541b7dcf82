#pragma once

#include "core/chat/word_timeline.h"

#include <QPixmap>
#include <QRectF>
#include <QSizeF>

#include <optional>

class QPainter;

namespace tavrello {

// One word as it is drawn: rendered once into a pixmap (outline under the fill) and re-rendered
// only when font, size or device pixel ratio change. Each frame draws a copy at the frame's scale
// (rounded to a 1 % step, so the copy is made again only every few frames) at whole device pixels:
// a plain blend of the copy, with no filtering of 200 words on every frame.
class WordAnimation {
 public:
  explicit WordAnimation(chat::WordSpec shown) : _spec(std::move(shown)) {}

  const chat::WordSpec& shown() const { return _spec; }
  // The same identity may pass to another word's look (the later equal word's settings).
  void setSpec(const chat::WordSpec& shown);

  static constexpr int kScaleSteps = 100;

  // Draws the word for clock value t in an area of `area` logical pixels.
  void paint(QPainter& painter, const QSizeF& area, double t, qreal devicePixelRatio);
  // The same for a frame already worked out from the clock.
  void paint(QPainter& painter, const QSizeF& area, const chat::WordFrame& frame, qreal devicePixelRatio);
  // Draws the word unanimated, its box centred on `centre`, at the given opacity.
  void paintStatic(QPainter& painter, const QPointF& centre, double opacity, qreal devicePixelRatio);

  QSizeF logicalSize(qreal devicePixelRatio);
  // Renders the word for an area now, if it is not already, so that its place is known before
  // its first frame is painted.
  void prepare(const QSizeF& area, qreal devicePixelRatio) { pixmap(devicePixelRatio, area.width()); }
  // Where paint() draws the word for clock value t (nothing when it is invisible then); none
  // until the word has been rendered, as its size is not known before.
  std::optional<QRectF> boundsAt(const QSizeF& area, double t) const;
  std::optional<QRectF> boundsAt(const QSizeF& area, const chat::WordFrame& frame) const;
  int renderCount() const { return _renders; }

  // Renders text with an optional outline: text runs are outlined as paths, emoji drawn as glyphs.
  // Text wider than `maxWidth` (when above 0) wraps onto further centred lines.
  static QPixmap render(const QString& text, const QFont& font, const QColor& color, bool outlined,
                        double outlineSize, const QColor& outlineColor, qreal devicePixelRatio,
                        double maxWidth = 0);

 private:
  const QPixmap& pixmap(qreal devicePixelRatio, double areaWidth = 0);
  // Where a frame puts the word: the scale step, and the copy's size and top left in device pixels.
  struct Placement {
    int step = kScaleSteps;
    QSize size;
    QPoint topLeft;
  };
  Placement place(const QSizeF& area, const chat::WordFrame& frame) const;

  chat::WordSpec _spec;
  QPixmap _pixmap;
  qreal _pixmapRatio = 0;   // 0 until rendered, and again once the look changes
  QSize _pixmapSize;        // in device pixels
  double _naturalWidth = 0;  // unwrapped width of the last rendering
  double _wrapWidth = 0;     // the width it was wrapped to; 0 when it was not wrapped
  int _renders = 0;
  QPixmap _scaled;          // the rendering at _scaledStep / kScaleSteps of its size
  int _scaledStep = -1;
  int _scaledRender = -1;   // the rendering it was made from
};

QFont wordFont(const QString& family, double pixelSize);

}  // namespace tavrello

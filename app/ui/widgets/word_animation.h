#pragma once

#include "core/chat/word_timeline.h"

#include <QPixmap>
#include <QSizeF>

class QPainter;

namespace tavrello {

// One word as it is drawn: rendered once into a pixmap (outline under the fill) and re-rendered
// only when font, size or device pixel ratio change; painted each frame with a transform.
class WordAnimation {
 public:
  explicit WordAnimation(chat::WordSpec shown) : _spec(std::move(shown)) {}

  const chat::WordSpec& shown() const { return _spec; }
  // The same identity may pass to another word's look (the later equal word's settings).
  void setSpec(const chat::WordSpec& shown);

  // Draws the word for clock value t in an area of `area` logical pixels.
  void paint(QPainter& painter, const QSizeF& area, double t, qreal devicePixelRatio);
  // Draws the word unanimated, its box centred on `centre`, at the given opacity.
  void paintStatic(QPainter& painter, const QPointF& centre, double opacity, qreal devicePixelRatio);

  QSizeF logicalSize(qreal devicePixelRatio);
  int renderCount() const { return _renders; }

  // Renders text with an optional outline: text runs are outlined as paths, emoji drawn as glyphs.
  // Text wider than `maxWidth` (when above 0) wraps onto further centred lines.
  static QPixmap render(const QString& text, const QFont& font, const QColor& color, bool outlined,
                        double outlineSize, const QColor& outlineColor, qreal devicePixelRatio,
                        double maxWidth = 0);

 private:
  const QPixmap& pixmap(qreal devicePixelRatio, double areaWidth = 0);

  chat::WordSpec _spec;
  QPixmap _pixmap;
  qreal _pixmapRatio = 0;
  double _naturalWidth = 0;  // unwrapped width of the last rendering
  double _wrapWidth = 0;     // the width it was wrapped to; 0 when it was not wrapped
  int _renders = 0;
};

QFont wordFont(const QString& family, double pixelSize);

}  // namespace tavrello

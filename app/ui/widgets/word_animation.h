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
  explicit WordAnimation(chat::WordSpec spec) : _spec(std::move(spec)) {}

  const chat::WordSpec& spec() const { return _spec; }
  // The same identity may pass to another word's look (the later equal word's settings).
  void setSpec(const chat::WordSpec& spec);

  // Draws the word for clock value t in an area of `area` logical pixels.
  void paint(QPainter& painter, const QSizeF& area, double t, qreal devicePixelRatio);
  // Draws the word unanimated, its box centred on `centre`, at the given opacity.
  void paintStatic(QPainter& painter, const QPointF& centre, double opacity, qreal devicePixelRatio);

  QSizeF logicalSize(qreal devicePixelRatio);
  int renderCount() const { return _renders; }

  // Renders text with an optional outline: text runs are outlined as paths, emoji drawn as glyphs.
  static QPixmap render(const QString& text, const QFont& font, const QColor& color, bool outlined,
                        double outlineSize, const QColor& outlineColor, qreal devicePixelRatio);

 private:
  const QPixmap& pixmap(qreal devicePixelRatio);

  chat::WordSpec _spec;
  QPixmap _pixmap;
  qreal _pixmapRatio = 0;
  int _renders = 0;
};

QFont wordFont(const QString& family, double pixelSize);

}  // namespace tavrello

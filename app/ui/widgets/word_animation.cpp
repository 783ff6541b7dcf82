#include "ui/widgets/word_animation.h"

#include "core/util/emoji.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

#include <cmath>

namespace tavrello {

QFont wordFont(const QString& family, double pixelSize) {
  QFont font(family);
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
  return font;
}

void WordAnimation::setSpec(const chat::WordSpec& spec) {
  const bool look = spec.word != _spec.word || spec.fontFamily != _spec.fontFamily || spec.fontSize != _spec.fontSize ||
                    spec.color != _spec.color || spec.isOutlined != _spec.isOutlined ||
                    spec.outlineSize != _spec.outlineSize || spec.outlineColor != _spec.outlineColor;
  _spec = spec;
  if (look) _pixmapRatio = 0;
}

QPixmap WordAnimation::render(const QString& text, const QFont& font, const QColor& color, bool outlined,
                              double outlineSize, const QColor& outlineColor, qreal devicePixelRatio) {
  const QFontMetricsF metrics(font);
  const double pad = outlined ? outlineSize + 2 : 2;
  const double width = std::max(1.0, metrics.horizontalAdvance(text)) + 2 * pad;
  const double height = metrics.height() + 2 * pad;
  QPixmap pixmap(QSize(static_cast<int>(std::ceil(width * devicePixelRatio)),
                       static_cast<int>(std::ceil(height * devicePixelRatio))));
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);

  QPainter painter(&pixmap);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
  painter.setFont(font);
  const double baseline = pad + metrics.ascent();

  // Runs of grapheme clusters: emoji (colour glyphs have no outline) and the rest.
  struct Run {
    QString text;
    bool emoji;
    double x;
  };
  std::vector<Run> runs;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype from = 0;
  double x = pad;
  while (from < text.size()) {
    finder.setPosition(from);
    qsizetype to = finder.toNextBoundary();
    if (to < 0) to = text.size();
    const QString cluster = text.mid(from, to - from);
    const bool emoji = cluster.size() > 1 ? isEmojiCharacter(cluster) && cluster.at(0).isSurrogate()
                                          : isEmojiCharacter(cluster) && cluster.at(0).unicode() >= 0x2190;
    if (runs.empty() || runs.back().emoji != emoji) runs.push_back(Run{QString(), emoji, x});
    runs.back().text += cluster;
    from = to;
    x = pad + metrics.horizontalAdvance(text.left(from));
  }

  if (outlined) {
    QPen pen(outlineColor, 2 * outlineSize, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    for (const Run& run : runs) {
      if (run.emoji) continue;
      QPainterPath path;
      path.addText(run.x, baseline, font, run.text);
      painter.strokePath(path, pen);
    }
  }
  painter.setPen(color);
  for (const Run& run : runs) painter.drawText(QPointF(run.x, baseline), run.text);
  return pixmap;
}

const QPixmap& WordAnimation::pixmap(qreal devicePixelRatio) {
  if (_pixmapRatio != devicePixelRatio || _pixmap.isNull()) {
    _pixmap = render(_spec.word, wordFont(_spec.fontFamily, _spec.fontSize), _spec.color, _spec.isOutlined,
                     _spec.outlineSize, _spec.outlineColor, devicePixelRatio);
    _pixmapRatio = devicePixelRatio;
    ++_renders;
  }
  return _pixmap;
}

QSizeF WordAnimation::logicalSize(qreal devicePixelRatio) {
  return QSizeF(pixmap(devicePixelRatio).deviceIndependentSize());
}

void WordAnimation::paint(QPainter& painter, const QSizeF& area, double t, qreal devicePixelRatio) {
  const chat::WordFrame frame = chat::wordFrameAt(t);
  const double opacity = frame.fade * _spec.opacity;
  if (opacity <= 0.0) return;
  const QPixmap& image = pixmap(devicePixelRatio);
  const QSizeF size = image.deviceIndependentSize();
  const double bottom = area.height() - chat::wordBottomOffset(area.height(), frame);
  painter.save();
  painter.translate(area.width() / 2.0, bottom - size.height() / 2.0);
  painter.scale(frame.scale, frame.scale);
  painter.setOpacity(opacity);
  painter.drawPixmap(QPointF(-size.width() / 2.0, -size.height() / 2.0), image);
  painter.restore();
}

void WordAnimation::paintStatic(QPainter& painter, const QPointF& centre, double opacity, qreal devicePixelRatio) {
  const QPixmap& image = pixmap(devicePixelRatio);
  const QSizeF size = image.deviceIndependentSize();
  painter.save();
  painter.setOpacity(opacity);
  painter.drawPixmap(centre - QPointF(size.width() / 2.0, size.height() / 2.0), image);
  painter.restore();
}

}  // namespace tavrello

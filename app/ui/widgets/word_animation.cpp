/*
 * Keeps one word's look rendered into a pixmap and draws it for animation frames. `pixmap()`
 * renders through the static `render` only when the device pixel ratio, the look (reset by
 * `setSpec`) or the needed wrap width changes, and records the rendering's ratio and size. `place`
 * turns a frame into a scale step and a device-pixel top left from that recorded rendering.
 * `paint` keeps one scaled copy per step and rendering, and blends it at the frame's fade times
 * the word's opacity. `boundsAt` reuses `place`, so it knows nothing until something has called
 * `pixmap`, for example through `prepare`.
 */
#include "ui/widgets/word_animation.h"

#include "core/util/emoji.h"
#include "ui/theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace tavrello {

QFont wordFont(const QString& family, double pixelSize) {
  QFont font = theme::withColourEmoji(QFont(family));
  // The size is rounded to whole pixels and kept at least 1, so 0.4 becomes 1.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
  return font;
}

void WordAnimation::setSpec(const chat::WordSpec& shown) {
  // Only fields that change the rendered pixels count here; any other change keeps the rendering.
  const bool look = shown.word != _spec.word || shown.fontFamily != _spec.fontFamily || shown.fontSize != _spec.fontSize ||
                    shown.color != _spec.color || shown.isOutlined != _spec.isOutlined ||
                    shown.outlineSize != _spec.outlineSize || shown.outlineColor != _spec.outlineColor;
  _spec = shown;
  // A zero ratio makes the next `pixmap()` call render again, and makes `boundsAt` return nothing
  // until it does.
  if (look) _pixmapRatio = 0;
}

namespace {

// Splits text into lines no wider than maxWidth, at grapheme boundaries.
QStringList wrapLines(const QString& text, const QFontMetricsF& metrics, double maxWidth) {
  // With no limit, or when the text fits (empty text included), the text comes back as one line
  // unchanged.
  if (maxWidth <= 0 || metrics.horizontalAdvance(text) <= maxWidth) return {text};
  QStringList lines;
  QString line;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype from = 0;
  while (from < text.size()) {
    finder.setPosition(from);
    qsizetype to = finder.toNextBoundary();
    // When there is no further boundary, the rest of the text is taken as the last cluster.
    if (to < 0) to = text.size();
    const QString cluster = text.mid(from, to - from);
    // A line breaks only when it already holds something, so a single cluster wider than maxWidth
    // still gets a line of its own.
    if (!line.isEmpty() && metrics.horizontalAdvance(line + cluster) > maxWidth) {
      lines << line;
      line.clear();
    }
    line += cluster;
    from = to;
  }
  if (!line.isEmpty()) lines << line;
  return lines;
}

bool isColourGlyph(const QString& cluster) {
  // Colour glyphs have no outline to stroke.
  if (!isEmojiCharacter(cluster)) return false;
  // After the emoji test, a multi-unit cluster counts only when it starts with a surrogate, and a
  // single unit only from 0x2190 up.
  return cluster.size() > 1 ? cluster.at(0).isSurrogate() : cluster.at(0).unicode() >= 0x2190;
}

}  // namespace

QPixmap WordAnimation::render(const QString& text, const QFont& font, const QColor& color, bool outlined,
                              double outlineSize, const QColor& outlineColor, qreal devicePixelRatio,
                              double maxWidth) {
  const QFontMetricsF metrics(font);
  // Emoji come from the colour font even where the word's font (or one before the colour font
  // in the fallbacks) holds a black-and-white glyph for them.
  const QFont emojiFont = theme::emojiFirst(font);
  const QFontMetricsF emojiMetrics(emojiFont);
  // The padding leaves room for the outline stroke outside the glyphs.
  const double pad = outlined ? outlineSize + 2 : 2;
  // The wrap width excludes the padding on both sides; when maxWidth is no more than twice the
  // padding, 0 turns wrapping off.
  const QStringList lines = wrapLines(text, metrics, maxWidth > 2 * pad ? maxWidth - 2 * pad : 0);

  // Runs of grapheme clusters per line: colour glyphs and the rest, each measured in its font.
  struct Run {
    QString text;
    bool emoji;
    double x;
    double baseline;
  };
  std::vector<std::vector<Run>> lineRuns;
  std::vector<double> lineWidths;
  // Starting at 1 keeps the pixmap at least a pixel wide for empty text.
  double textWidth = 1.0;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString& line = lines.at(i);
    std::vector<Run> runs;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, line);
    qsizetype from = 0;
    while (from < line.size()) {
      finder.setPosition(from);
      qsizetype to = finder.toNextBoundary();
      if (to < 0) to = line.size();
      const QString cluster = line.mid(from, to - from);
      const bool emoji = isColourGlyph(cluster);
      // A new run starts whenever the colour-glyph flag changes, so "hi😀yo" gives three runs.
      if (runs.empty() || runs.back().emoji != emoji) runs.push_back(Run{QString(), emoji, 0, 0});
      runs.back().text += cluster;
      from = to;
    }
    double x = 0;
    for (Run& run : runs) {
      run.x = x;
      // Each run is measured in the font it will be drawn with, so the emoji runs advance by the
      // colour font's widths.
      x += (run.emoji ? emojiMetrics : metrics).horizontalAdvance(run.text);
    }
    lineWidths.push_back(x);
    textWidth = std::max(textWidth, x);
    lineRuns.push_back(std::move(runs));
  }
  const double width = textWidth + 2 * pad;
  // Line height comes from the word's font, not the emoji font.
  const double height = metrics.height() * lines.size() + 2 * pad;
  // The device-pixel size is rounded up so no edge of the padded box is cut off.
  QPixmap pixmap(QSize(static_cast<int>(std::ceil(width * devicePixelRatio)),
                       static_cast<int>(std::ceil(height * devicePixelRatio))));
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);

  QPainter painter(&pixmap);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
  for (size_t i = 0; i < lineRuns.size(); ++i) {
    // Each line is centred within the widest line, and baselines step down by one line height.
    const double left = pad + (textWidth - lineWidths[i]) / 2.0;
    const double baseline = pad + metrics.ascent() + metrics.height() * static_cast<double>(i);
    for (Run& run : lineRuns[i]) {
      run.x += left;
      run.baseline = baseline;
    }
  }

  if (outlined) {
    // The stroke is twice the outline size and sits under the fill, so outlineSize shows outside.
    QPen pen(outlineColor, 2 * outlineSize, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    for (const auto& runs : lineRuns) {
      for (const Run& run : runs) {
        if (run.emoji) continue;
        QPainterPath path;
        // Only the word's font is used for the outlined paths, since emoji runs are skipped.
        path.addText(run.x, run.baseline, font, run.text);
        painter.strokePath(path, pen);
      }
    }
  }
  painter.setPen(color);
  for (const auto& runs : lineRuns) {
    for (const Run& run : runs) {
      // The fill pass follows the whole outline pass, so no outline covers a neighbouring run's
      // fill.
      painter.setFont(run.emoji ? emojiFont : font);
      painter.drawText(QPointF(run.x, run.baseline), run.text);
    }
  }
  return pixmap;
}

const QPixmap& WordAnimation::pixmap(qreal devicePixelRatio, double areaWidth) {
  // Re-rendered for a new ratio or look, and when the area's width changes the wrapping.
  const bool needsWrap = areaWidth > 0 && _naturalWidth > areaWidth;
  // For example, a natural width of 300 in an area of 250 after an unwrapped rendering wraps to
  // 250; if the area later grows to 400, the wrapped rendering no longer matches and the word is
  // rendered unwrapped again.
  const bool wrapChanged = needsWrap ? _wrapWidth != areaWidth : _wrapWidth != 0;
  // An area width of 0 (from `logicalSize` and `paintStatic`) never forces a re-render for
  // wrapping, so it keeps whatever wrapping the last rendering had.
  if (_pixmapRatio != devicePixelRatio || _pixmap.isNull() || (areaWidth > 0 && wrapChanged)) {
    const QFont font = wordFont(_spec.fontFamily, _spec.fontSize);
    // The unwrapped width, in logical pixels, is measured again only for a new ratio or look, not
    // on a width change alone.
    if (_pixmapRatio != devicePixelRatio || _pixmap.isNull()) {
      const double pad = _spec.isOutlined ? _spec.outlineSize + 2 : 2;
      // This is the same padding as `render` uses, so `_naturalWidth` matches the unwrapped
      // pixmap's logical width.
      _naturalWidth = QFontMetricsF(font).horizontalAdvance(_spec.word) + 2 * pad;
    }
    const double wrapTo = (areaWidth > 0 && _naturalWidth > areaWidth) ? areaWidth : 0;
    _pixmap = render(_spec.word, font, _spec.color, _spec.isOutlined, _spec.outlineSize, _spec.outlineColor,
                     devicePixelRatio, wrapTo);
    _wrapWidth = wrapTo;
    _pixmapRatio = devicePixelRatio;
    _pixmapSize = _pixmap.size();
    // The new count makes `paint` rebuild its scaled copy even at the same step.
    ++_renders;
  }
  return _pixmap;
}

QSizeF WordAnimation::logicalSize(qreal devicePixelRatio) {
  return QSizeF(pixmap(devicePixelRatio).deviceIndependentSize());
}

WordAnimation::Placement WordAnimation::place(const QSizeF& area, const chat::WordFrame& frame) const {
  // The rendering's own ratio and size are used, not the caller's, so this stays const and matches
  // the pixmap last drawn.
  const qreal ratio = _pixmapRatio;
  const QSize full = _pixmapSize;
  Placement placement;
  // The scale is rounded to a step and clamped to 1…100: 0.374 gives 37, and any scale above 1
  // gives 100.
  placement.step = std::clamp(static_cast<int>(std::lround(frame.scale * kScaleSteps)), 1, kScaleSteps);
  const double scale = static_cast<double>(placement.step) / kScaleSteps;
  // At full step the rendering's exact size is used; smaller steps keep at least 1 device pixel in
  // each dimension.
  placement.size = placement.step == kScaleSteps
                       ? full
                       : QSize(std::max(1, static_cast<int>(std::lround(full.width() * scale))),
                               std::max(1, static_cast<int>(std::lround(full.height() * scale))));
  // The word scales about the centre of its unscaled box, which rises from the bottom edge.
  const double bottom = area.height() - chat::wordBottomOffset(area.height(), frame);
  // Worked example: an area 900 high with a bottom offset of 100 and a rendering 80 device pixels
  // high at ratio 2 gives bottom 800 and a centre y of (800 − 20) × 2 = 1560.
  const QPointF centre(area.width() / 2.0 * ratio, (bottom - full.height() / ratio / 2.0) * ratio);
  // The top left is rounded to whole device pixels, so the copy is blended without filtering.
  placement.topLeft = QPoint(static_cast<int>(std::lround(centre.x() - placement.size.width() / 2.0)),
                             static_cast<int>(std::lround(centre.y() - placement.size.height() / 2.0)));
  return placement;
}

std::optional<QRectF> WordAnimation::boundsAt(const QSizeF& area, double t) const {
  return boundsAt(area, chat::wordFrameAt(t));
}

std::optional<QRectF> WordAnimation::boundsAt(const QSizeF& area, const chat::WordFrame& frame) const {
  if (_pixmapRatio <= 0) return std::nullopt;  // not rendered, or its look changed since
  // An invisible frame gives an empty rectangle, which is not the same as "not known yet"
  // (nullopt).
  if (frame.fade * _spec.opacity <= 0.0) return QRectF();
  const Placement placement = place(area, frame);
  // The placement is converted back to logical pixels and grown by 1 px on every side to cover
  // rounding.
  return QRectF(QPointF(placement.topLeft) / _pixmapRatio, QSizeF(placement.size) / _pixmapRatio)
      .adjusted(-1, -1, 1, 1);
}

void WordAnimation::paint(QPainter& painter, const QSizeF& area, double t, qreal devicePixelRatio) {
  paint(painter, area, chat::wordFrameAt(t), devicePixelRatio);
}

void WordAnimation::paint(QPainter& painter, const QSizeF& area, const chat::WordFrame& frame,
                          qreal devicePixelRatio) {
  const double opacity = frame.fade * _spec.opacity;
  // Invisible frames return before rendering or scaling anything.
  if (opacity <= 0.0) return;
  // `pixmap()` must run before `place`, which reads the rendering's ratio and size; passing the
  // area width lets the word wrap to the area.
  const QPixmap& image = pixmap(devicePixelRatio, area.width());
  const Placement placement = place(area, frame);
  if (placement.step == kScaleSteps) {
    // At full step the rendering itself is drawn, and the old copy is released.
    _scaled = QPixmap();
  } else if (placement.step != _scaledStep || _scaledRender != _renders || _scaled.isNull()) {
    // Filtered once per step, with the same smoothing a transformed draw would apply.
    QPixmap copy(placement.size);
    copy.setDevicePixelRatio(devicePixelRatio);
    copy.fill(Qt::transparent);
    QPainter scaler(&copy);
    scaler.setRenderHint(QPainter::SmoothPixmapTransform);
    // The scale factors map the rendering's device pixels onto the copy's device pixels.
    scaler.scale(static_cast<double>(placement.size.width()) / image.width(),
                 static_cast<double>(placement.size.height()) / image.height());
    scaler.drawPixmap(QPointF(0, 0), image);
    scaler.end();
    _scaled = std::move(copy);
    _scaledStep = placement.step;
    _scaledRender = _renders;
  }
  const qreal opacityBefore = painter.opacity();
  // The frame's opacity multiplies whatever opacity the painter already has, and the old value is
  // restored afterwards.
  painter.setOpacity(opacityBefore * opacity);
  // The top left is divided by the ratio because both pixmaps carry it and are drawn in logical
  // units.
  painter.drawPixmap(QPointF(placement.topLeft) / devicePixelRatio, _scaled.isNull() ? image : _scaled);
  painter.setOpacity(opacityBefore);
}

void WordAnimation::paintStatic(QPainter& painter, const QPointF& centre, double opacity, qreal devicePixelRatio) {
  // With no area width, whatever wrapping the current rendering has is kept.
  const QPixmap& image = pixmap(devicePixelRatio);
  const QSizeF size = image.deviceIndependentSize();
  painter.save();
  painter.setOpacity(opacity);
  painter.drawPixmap(centre - QPointF(size.width() / 2.0, size.height() / 2.0), image);
  painter.restore();
}

}  // namespace tavrello

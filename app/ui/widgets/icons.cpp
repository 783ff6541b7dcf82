/*
 * Draws Material icon glyphs by name. iconSet loads, once on first use, the bundled icon font and
 * a table from names to code points from the resources. glyphOf looks names up; it logs each
 * unknown name once and returns an empty string for it. draw centres the glyph's em square in a
 * box. Three entry points share it: icon wraps it in a QIconEngine that draws at any requested
 * size, pixmap renders fixed sizes through QPixmapCache, and paint draws straight onto a caller's
 * painter.
 */
#include "ui/widgets/icons.h"

#include "platform/log.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>

#include <algorithm>
#include <cmath>

namespace tavrello::icons {

namespace {

struct IconSet {
  QString family;
  QHash<QString, char32_t> codes;
  QStringList unknown;
};

IconSet& iconSet() {
  // A function-local static, so loading happens once, on first use.
  static IconSet set = [] {
    IconSet s;
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/icons/MaterialIcons-Regular.ttf"));
    const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    // Without the font the family stays empty and the glyphs fall to QFont's default.
    if (families.isEmpty()) TLOG(lcUi, QStringLiteral("Could not load the icon font"));
    else s.family = families.first();
    QFile table(QStringLiteral(":/icons/codepoints"));
    if (table.open(QIODevice::ReadOnly)) {
      while (!table.atEnd()) {
        // Each line holds a name and a hexadecimal code; a line without exactly two parts, or
        // whose code is not hexadecimal, is skipped.
        const QList<QByteArray> parts = table.readLine().trimmed().split(' ');
        bool ok = false;
        const uint code = parts.size() == 2 ? parts[1].toUInt(&ok, 16) : 0;
        // A name listed twice keeps its later code, since insert overwrites.
        if (ok) s.codes.insert(QString::fromLatin1(parts[0]), char32_t(code));
      }
    }
    return s;
  }();
  return set;
}

QString glyphOf(const QString& name) {
  IconSet& set = iconSet();
  const auto it = set.codes.constFind(name);
  if (it == set.codes.constEnd()) {
    // The unknown list keeps the log to one line per name and also serves unknownNames.
    if (!set.unknown.contains(name)) {
      set.unknown << name;
      TLOG(lcUi, QStringLiteral("Unknown icon: ") + name);
    }
    return QString();
  }
  const char32_t code = *it;
  // fromUcs4 also handles code points above 0xFFFF, turning them into a surrogate pair.
  return QString::fromUcs4(&code, 1);
}

QColor forMode(QColor color, QIcon::Mode mode) {
  // Disabled icons multiply the alpha by 0.38; every other mode keeps the colour.
  if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.38);
  return color;
}

void draw(QPainter& painter, const QString& glyph, const QColor& color, const QRectF& box) {
  if (glyph.isEmpty()) return;
  // The glyph takes the box's shorter side: a 24x32 box gives 24 pixels.
  const double size = std::min(box.width(), box.height());
  QFont font(iconSet().family);
  // At least 1, as a pixel size of 0 is not valid.
  font.setPixelSize(std::max(1, int(std::lround(size))));
  font.setHintingPreference(QFont::PreferNoHinting);
  // No merging, so a code the icon font lacks is not drawn from another font.
  font.setStyleStrategy(QFont::NoFontMerging);
  const QFontMetricsF metrics(font);
  // The glyphs fill the em square; centre that square in the box.
  const double baseline = box.center().y() - (metrics.ascent() + metrics.descent()) / 2 + metrics.ascent();
  const double left = box.center().x() - metrics.horizontalAdvance(glyph) / 2;
  // Saved and restored so the caller's painter keeps its font, pen and hints.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(QPointF(left, baseline), glyph);
  painter.restore();
}

// Draws on demand at whatever size and ratio the icon is asked for.
class GlyphEngine final : public QIconEngine {
 public:
  // The glyph is looked up once, when the engine is made.
  GlyphEngine(QString name, QColor color) : _name(std::move(name)), _glyph(glyphOf(_name)), _color(std::move(color)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    draw(*painter, _glyph, forMode(_color, mode), rect);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
    // `size` is in device pixels already; the caller sets the ratio.
    QPixmap image(size);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    draw(painter, _glyph, forMode(_color, mode), QRectF(QPointF(0, 0), QSizeF(size)));
    painter.end();
    Q_UNUSED(scale);
    return image;
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
  QIconEngine* clone() const override { return new GlyphEngine(_name, _color); }
  QString key() const override { return QStringLiteral("tavrello-glyph"); }
  QString iconName() override { return _name; }
  // An unknown name makes a null icon.
  bool isNull() override { return _glyph.isEmpty(); }

 private:
  QString _name;
  QString _glyph;
  QColor _color;
};

}  // namespace

QIcon icon(const QString& name, const QColor& color) { return QIcon(new GlyphEngine(name, color)); }

QPixmap pixmap(const QString& name, const QColor& color, int size, qreal ratio) {
  // A ratio of 0 or less means the application's ratio, or 1 when there is no application.
  if (ratio <= 0) ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  // The key holds all four inputs, so each colour, size and ratio is rendered and cached
  // separately.
  const QString key = QStringLiteral("icon/%1/%2/%3/%4").arg(name).arg(color.rgba()).arg(size).arg(ratio);
  QPixmap image;
  if (QPixmapCache::find(key, &image)) return image;
  // Size 24 at ratio 2 gives 48x48 device pixels, which the ratio set below lays out as 24x24.
  image = QPixmap(QSize(size, size) * ratio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  draw(painter, glyphOf(name), color, QRectF(0, 0, size * ratio, size * ratio));
  painter.end();
  image.setDevicePixelRatio(ratio);
  QPixmapCache::insert(key, image);
  return image;
}

void paint(QPainter& painter, const QString& name, const QColor& color, const QRectF& box) {
  draw(painter, glyphOf(name), color, box);
}

// Unlike glyphOf, this neither logs nor records an unknown name.
bool exists(const QString& name) { return iconSet().codes.contains(name); }

QStringList unknownNames() { return iconSet().unknown; }

}  // namespace tavrello::icons

/*
 * Renders each Glyph as a pixmap by drawing one text symbol, centred in a square and in a single
 * colour; help and info are drawn smaller and bold inside a ring, and callEnd is rotated. Results
 * are memoised in one function-local hash keyed by glyph, colour, size and device pixel ratio.
 * icon() wraps pixmap(), so both share that cache.
 */
#include "ui/screens/home/home_icons.h"

#include <QFont>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tavrello::home {

namespace {
// A value outside the enum falls through to an empty string, and drawText then paints nothing.
QString glyphText(Glyph glyph) {
  switch (glyph) {
    case Glyph::menu: return QStringLiteral("\u2630");
    case Glyph::call: return QStringLiteral("\u260E");
    case Glyph::callEnd: return QStringLiteral("\u260E");
    case Glyph::help: return QStringLiteral("?");
    case Glyph::clear: return QStringLiteral("\u2715");
    case Glyph::share: return QStringLiteral("\u2934");
    case Glyph::play: return QStringLiteral("\u25B6");
    case Glyph::people: return QStringLiteral("\u263A");
    case Glyph::settings: return QStringLiteral("\u2699");
    case Glyph::remove: return QStringLiteral("\u2716");
    case Glyph::phone: return QStringLiteral("\u25AF");
    case Glyph::info: return QStringLiteral("i");
    case Glyph::feedback: return QStringLiteral("\u2709");
    case Glyph::logout: return QStringLiteral("\u21AA");
    case Glyph::callback: return QStringLiteral("\u21B6");
    case Glyph::forward: return QStringLiteral("\u203A");
    case Glyph::bulb: return QStringLiteral("\u2600");
  }
  return QString();
}
}  // namespace

QPixmap pixmap(Glyph glyph, const QColor& color, int size) {
  // Without an application object, the ratio falls back to 1.
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  // Rows repaint their icons on every scroll step: draw each variant once.
  static QHash<QString, QPixmap> cache;
  // The static initialiser runs once, so this hookup is made on the first call only, and only if
  // the application already exists.
  static const bool releasedWithApp = qApp && QObject::connect(qApp, &QObject::destroyed, [] { cache.clear(); });
  Q_UNUSED(releasedWithApp);
  // Opaque white at 24 px, ratio 2, for glyph 1 gives the key "1/4294967295/24/2".
  const QString key = QStringLiteral("%1/%2/%3/%4").arg(int(glyph)).arg(color.rgba()).arg(size).arg(ratio);
  if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
  // The pixmap is sized in device pixels: 24 at ratio 2 is 48×48, while painting uses 24-unit
  // logical coordinates.
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QRectF box(0, 0, size, size);
  const bool ringed = glyph == Glyph::help || glyph == Glyph::info;
  if (ringed) {
    painter.setPen(QPen(color, std::max(1.5, size / 12.0)));
    painter.drawEllipse(box.adjusted(size * 0.1, size * 0.1, -size * 0.1, -size * 0.1));
  }
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(int(size * (ringed ? 0.55 : 0.8)));
  font.setBold(ringed);
  painter.setFont(font);
  painter.setPen(color);
  if (glyph == Glyph::callEnd) {
    // The handset laid on its side.
    painter.translate(box.center());
    painter.rotate(135);
    painter.translate(-box.center());
  }
  painter.drawText(box, Qt::AlignCenter, glyphText(glyph));
  painter.end();
  // Past 256 variants, the whole cache is dropped rather than evicting single entries.
  if (cache.size() > 256) cache.clear();
  cache.insert(key, pixmap);
  return pixmap;
}

QIcon icon(Glyph glyph, const QColor& color, int size) { return QIcon(pixmap(glyph, color, size)); }

}  // namespace tavrello::home

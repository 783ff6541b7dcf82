#include "ui/widgets/pictures.h"

#include <QImageReader>
#include <QPainter>
#include <QPaintDevice>
#include <QPixmapCache>
#include <QThreadPool>

#include <future>
#include <map>

namespace tavrello {
namespace {

// Pictures being decoded (or decoded and not used yet), by resource. UI thread only; the
// decoding itself runs on Qt's thread pool.
std::map<QString, std::shared_future<QImage>>& prefetched() {
  static std::map<QString, std::shared_future<QImage>> pictures;
  return pictures;
}

QImage decode(const QString& resource) {
  const QImage image = loadPicture(resource);
  // Drawn by the raster engine, which blends 32-bit pixels fastest.
  return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
}

}  // namespace

QImage loadPicture(const QString& resource) {
  QImageReader reader(resource, "png");
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

void prefetchCoverPicture(const QString& resource) {
  auto& pending = prefetched();
  if (pending.count(resource)) return;
  auto promise = std::make_shared<std::promise<QImage>>();
  pending.emplace(resource, promise->get_future().share());
  QThreadPool::globalInstance()->start([promise, resource]() { promise->set_value(decode(resource)); });
}

QPixmap coverPicture(const QString& resource, const QSize& size, qreal devicePixelRatio) {
  if (size.isEmpty()) return {};
  const QSize pixels = (QSizeF(size) * devicePixelRatio).toSize();
  const QString key = QStringLiteral("cover:%1:%2x%3").arg(resource).arg(pixels.width()).arg(pixels.height());
  auto& pending = prefetched();
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) {
    pending.erase(resource);  // not needed after all
    return cached;
  }

  QImage source;
  if (auto it = pending.find(resource); it != pending.end()) {
    source = it->second.get();  // waits for the worker if it is not done
    pending.erase(it);
  } else {
    source = decode(resource);
  }
  if (source.isNull()) return {};
  const QSize covered = source.size().scaled(pixels, Qt::KeepAspectRatioByExpanding);
  const QRect crop((covered.width() - pixels.width()) / 2, (covered.height() - pixels.height()) / 2, pixels.width(),
                   pixels.height());
  QPixmap picture = QPixmap::fromImage(source.scaled(covered, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).copy(crop));
  picture.setDevicePixelRatio(devicePixelRatio);
  QPixmapCache::insert(key, picture);
  return picture;
}

void paintCoverPicture(QPainter& painter, const QString& resource, const QRect& area) {
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatio() : 1.0;
  const QPixmap picture = coverPicture(resource, area.size(), ratio);
  if (!picture.isNull()) painter.drawPixmap(area.topLeft(), picture);
}

}  // namespace tavrello

#include "ui/widgets/pictures.h"

#include "tavrello_version.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPaintDevice>
#include <QPixmapCache>
#include <QResource>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThreadPool>

#include <future>
#include <map>

namespace tavrello {
namespace {

// Drawings made from built-in pictures (a cover scaled to the window, a tinted logo) are kept in the
// user's cache folder: the next start reads their pixels (about 4 ms for a window's cover) instead of
// decoding and scaling the full picture (25 to 35 ms here), on the two cores that also build the
// first screen. One file per drawing, holding the size it was last kept at (the window always opens
// at the same size); it is only used for the same build of the program and exactly that size.
namespace kept {

constexpr quint32 kMagic = 0x54565043;  // "TVPC"
constexpr quint32 kFormatVersion = 1;
constexpr int kMaxSide = 8192;  // a screen-sized picture at any pixel ratio

// The pixel formats kept as they are: 4 bytes a pixel, no conversion when drawn.
bool keptAsIs(quint32 format) {
  return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32_Premultiplied;
}

// `key` names the drawing: the resource itself for a cover picture.
QString fileFor(const QString& key) {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (folder.isEmpty()) return {};
  const QByteArray name = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex();
  return folder + QStringLiteral("/pictures/") + QString::fromLatin1(name) + QStringLiteral(".cover");
}

// What the cached pixels were made from: the program's version and the built-in picture itself.
QString sourceOf(const QString& resource) {
  const QResource built(resource);
  return QStringLiteral("%1|%2|%3|%4")
      .arg(QStringLiteral(TAVRELLO_VERSION), resource)
      .arg(built.uncompressedSize())
      .arg(built.lastModified().toMSecsSinceEpoch());
}

QByteArray serializedSourceOf(const QString& resource) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out << sourceOf(resource);
  return bytes;
}

// The kept drawing, or a null image when there is none for this build (or it is damaged).
QImage read(const QString& key, const QString& resource) {
  const QString path = fileFor(key);
  QFile file(path);
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return {};
  QDataStream in(&file);
  quint32 magic = 0, version = 0;
  in >> magic >> version;
  if (in.status() != QDataStream::Ok || magic != kMagic || version != kFormatVersion) return {};
  // Compared as bytes, so that a damaged length cannot make it read (and allocate) a long string.
  const QByteArray source = serializedSourceOf(resource);
  if (file.read(source.size()) != source) return {};
  quint32 format = 0;
  qint32 width = 0, height = 0;
  in >> width >> height >> format;
  if (in.status() != QDataStream::Ok || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
      !keptAsIs(format)) {
    return {};
  }
  // The size is checked against the file before anything is allocated for it.
  const qint64 rowBytes = qint64(width) * 4;
  if (file.size() - file.pos() != rowBytes * height) return {};
  QImage image(width, height, static_cast<QImage::Format>(format));
  if (image.isNull()) return {};
  for (int y = 0; y < height; ++y) {
    if (file.read(reinterpret_cast<char*>(image.scanLine(y)), rowBytes) != rowBytes) return {};
  }
  return image;
}

// Written from a worker thread, atomically: a start that reads meanwhile sees the old file or the new.
void write(const QString& key, const QString& resource, const QImage& picture) {
  const QString path = fileFor(key);
  if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath())) return;
  const QImage image =
      keptAsIs(picture.format()) ? picture : picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  QDataStream out(&file);
  out << kMagic << kFormatVersion;
  file.write(serializedSourceOf(resource));
  out << qint32(image.width()) << qint32(image.height()) << quint32(image.format());
  const qint64 rowBytes = qint64(image.width()) * 4;
  for (int y = 0; y < image.height(); ++y) {
    if (file.write(reinterpret_cast<const char*>(image.constScanLine(y)), rowBytes) != rowBytes) {
      file.cancelWriting();
      return;
    }
  }
  file.commit();
}

// Kept from a worker, after the frame that needed the drawing.
void keepLater(const QString& key, const QString& resource, const QImage& drawing) {
  QThreadPool::globalInstance()->start([key, resource, drawing]() { write(key, resource, drawing); });
}

}  // namespace kept

// A picture on its way: the full decoded picture, or the one drawn last time (already scaled).
struct Prefetched {
  QImage image;
  bool drawn = false;
};

// Pictures being decoded or read (or ready and not used yet), by resource. UI thread only; the
// work itself runs on Qt's thread pool.
std::map<QString, std::shared_future<Prefetched>>& prefetched() {
  static std::map<QString, std::shared_future<Prefetched>> pictures;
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
  auto promise = std::make_shared<std::promise<Prefetched>>();
  pending.emplace(resource, promise->get_future().share());
  QThreadPool::globalInstance()->start([promise, resource]() {
    if (QImage drawn = kept::read(resource, resource); !drawn.isNull()) {
      promise->set_value(Prefetched{std::move(drawn), true});
    } else {
      promise->set_value(Prefetched{decode(resource), false});
    }
  });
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

  Prefetched ready;
  const auto it = pending.find(resource);
  const bool forAScreen = it != pending.end();
  if (forAScreen) {
    ready = it->second.get();  // waits for the worker if it is not done
    pending.erase(it);
  }
  QImage drawn;
  if (ready.drawn && ready.image.size() == pixels) {
    drawn = std::move(ready.image);
  } else {
    // Drawn at another size last time (the window was resized): the full picture after all.
    const QImage source = ready.drawn || ready.image.isNull() ? decode(resource) : std::move(ready.image);
    if (source.isNull()) return {};
    const QSize covered = source.size().scaled(pixels, Qt::KeepAspectRatioByExpanding);
    const QRect crop((covered.width() - pixels.width()) / 2, (covered.height() - pixels.height()) / 2, pixels.width(),
                     pixels.height());
    drawn = source.scaled(covered, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).copy(crop);
    // Kept for the next start: the drawing a screen prefetched for, as it opens. Not a later size
    // (a window being resized would write a picture for every size it passes).
    if (forAScreen) {
      kept::keepLater(resource, resource, drawn);
    }
  }
  QPixmap picture = QPixmap::fromImage(drawn);
  picture.setDevicePixelRatio(devicePixelRatio);
  QPixmapCache::insert(key, picture);
  return picture;
}

QImage keptDrawing(const QString& name, const QString& resource, const QSize& pixels,
                   const std::function<QImage()>& draw) {
  const QString key = name + QLatin1Char('|') + resource;
  if (QImage image = kept::read(key, resource); !image.isNull() && image.size() == pixels) return image;
  const QImage drawn = draw();
  if (!drawn.isNull()) {
    kept::keepLater(key, resource, drawn);
  }
  return drawn;
}

void paintCoverPicture(QPainter& painter, const QString& resource, const QRect& area) {
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatio() : 1.0;
  const QPixmap picture = coverPicture(resource, area.size(), ratio);
  if (!picture.isNull()) painter.drawPixmap(area.topLeft(), picture);
}

}  // namespace tavrello

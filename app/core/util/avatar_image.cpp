#include "core/util/avatar_image.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>

#include <cmath>

namespace tavrello::avatar_image {
namespace {

// libjpeg fills a cut-off file with grey and reports success; a complete file ends with EOI.
bool jpegIsComplete(const QByteArray& data) {
  int end = static_cast<int>(data.size());
  while (end > 0 && data.at(end - 1) == '\0') --end;  // some writers pad the tail
  return end >= 2 && static_cast<unsigned char>(data.at(end - 2)) == 0xFF &&
         static_cast<unsigned char>(data.at(end - 1)) == 0xD9;
}

// The last bytes of the device (enough to see the end marker past some padding), leaving its
// position as it was; the whole file when it cannot seek.
QByteArray tailOf(QIODevice& device) {
  constexpr qint64 kTail = 4096;
  if (device.isSequential()) return device.peek(kTail);
  const qint64 position = device.pos();
  device.seek(std::max<qint64>(0, device.size() - kTail));
  const QByteArray tail = device.read(kTail);
  device.seek(position);
  return tail;
}

}  // namespace

AvatarPlacement placement(int width, int height, int size) {
  AvatarPlacement p;
  const double aspect = static_cast<double>(width) / static_cast<double>(height);
  if (aspect > 1) {
    p.width = size;
    p.height = static_cast<int>(std::lround(size / aspect));
  } else {
    p.height = size;
    p.width = static_cast<int>(std::lround(size * aspect));
  }
  // A sliver of a picture still keeps one pixel.
  p.width = std::max(p.width, 1);
  p.height = std::max(p.height, 1);
  p.x = (size - p.width) / 2;
  p.y = (size - p.height) / 2;
  return p;
}

QImage letterbox(const QImage& picture, int size) {
  const AvatarPlacement p = placement(picture.width(), picture.height(), size);
  const QImage resized = picture.scaled(p.width, p.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QImage square(size, size, QImage::Format_RGB888);
  square.fill(Qt::black);
  QPainter painter(&square);
  painter.drawImage(p.x, p.y, resized);
  painter.end();
  return square;
}

std::optional<QImage> decode(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return decode(file);
}

std::optional<QImage> decode(QIODevice& device) {
  // Only the header is read before the checks: a huge file that is no picture, or a picture that
  // declares itself too large, is refused without reading it into memory.
  QImageReader reader(&device);
  reader.setDecideFormatFromContent(true);
  if (!reader.canRead()) return std::nullopt;
  // The header's own claim, checked before a single pixel is allocated.
  const QSize declared = reader.size();
  if (declared.isValid() &&
      (declared.width() > kMaxDeclaredSide || declared.height() > kMaxDeclaredSide ||
       static_cast<qint64>(declared.width()) * declared.height() > kMaxDeclaredPixels)) {
    throw AvatarImageError(QStringLiteral("The picture is too large (%1 × %2 pixels)")
                               .arg(declared.width())
                               .arg(declared.height())
                               .toStdString());
  }
  if (reader.format() == "jpeg" && !jpegIsComplete(tailOf(device))) return std::nullopt;
  QImage image = reader.read();
  if (image.isNull() || image.width() < 1 || image.height() < 1) return std::nullopt;
  return image;
}

std::optional<ProcessedAvatar> process(const QString& path, int size, qint64 nowMs) {
  if (!QFileInfo::exists(path)) throw AvatarImageError("Selected file does not exist");
  const std::optional<QImage> picture = decode(path);
  if (!picture) return std::nullopt;
  const QImage square = letterbox(*picture, size);

  auto directory = std::make_shared<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tavrello_avatar_XXXXXX"));
  if (!directory->isValid()) {
    throw AvatarImageError("Could not create a temporary directory: " + directory->errorString().toStdString());
  }
  const QString target = directory->path() + QStringLiteral("/processed_avatar_") + QString::number(nowMs) +
                         QStringLiteral(".jpg");
  QImageWriter writer(target, "jpeg");
  writer.setQuality(kJpegQuality);
  if (!writer.write(square)) throw AvatarImageError("Could not write the picture: " + writer.errorString().toStdString());
  return ProcessedAvatar{target, std::move(directory)};
}

QString failureText(const QString& error) {
  if (error.contains(QLatin1String("permission"))) {
    return QStringLiteral("Please grant camera/storage permission to select an image");
  }
  return QStringLiteral("Failed to process image: ") + error;
}

}  // namespace tavrello::avatar_image

#pragma once

#include <QImage>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

class QIODevice;
class QTemporaryDir;

namespace tavrello {

// A picked picture turned into the square JPEG that is uploaded as an avatar. The file lives in a
// temporary directory of its own, removed once the last copy of this value is gone.
struct ProcessedAvatar {
  QString path;
  std::shared_ptr<QTemporaryDir> directory;
};

// Where the resized picture sits in the S × S square.
struct AvatarPlacement {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};

class AvatarImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace avatar_image {

// Pictures declaring more pixels than this are refused before anything is decoded.
constexpr qint64 kMaxDeclaredPixels = 50'000'000;
constexpr int kMaxDeclaredSide = 16'384;
constexpr int kJpegQuality = 70;

AvatarPlacement placement(int width, int height, int size);
// The picture resized and centred on a black S × S square (three colour channels).
QImage letterbox(const QImage& picture, int size);
// Reads and decodes `path`. Empty when the file is not a picture it can decode (or is truncated);
// throws AvatarImageError when the picture declares sides too large to decode safely.
std::optional<QImage> decode(const QString& path);
// The same from an open device, read from its current position.
std::optional<QImage> decode(QIODevice& device);
// The whole processing of a picked file: decode, letterbox to `size`, write
// "processed_avatar_<nowMs>.jpg" at quality 70 into a new temporary directory. Empty when the
// file cannot be decoded; throws AvatarImageError ("Selected file does not exist", a write failure).
std::optional<ProcessedAvatar> process(const QString& path, int size, qint64 nowMs);
// What the user is told about a failure.
QString failureText(const QString& error);

}  // namespace avatar_image
}  // namespace tavrello

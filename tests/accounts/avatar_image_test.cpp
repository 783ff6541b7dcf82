/*
 * Tests avatar_image against real and synthetic files. The first test saves Qt-made white pictures
 * and hand-built bytes into a temporary directory and runs each through process at side 200 with a
 * fixed timestamp, expecting either refusal (empty result, or AvatarImageError with an exact text)
 * or an output JPEG with the right name, size, picture area, black bars and directory lifetime.
 * pngHeaderClaiming builds a well-formed PNG with computed chunk CRCs whose header claims any
 * size, and SyntheticFile serves a large file without storing it while counting bytes read, which
 * lets the second test show decode refuses from the header. The third checks failureText.
 */
#include "core/util/avatar_image.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tavrello {
namespace {

quint32 crc32(const QByteArray& data) {
  quint32 crc = 0xFFFFFFFFu;
  for (char byte : data) {
    crc ^= static_cast<unsigned char>(byte);
    // Bitwise CRC-32 with the reflected polynomial PNG uses; 0u - (crc & 1) is all ones when the
    // low bit is set, so the polynomial is XORed in only then.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Length is the body's size only, big-endian, while the CRC covers type and body but not the
// length.
QByteArray pngChunk(const QByteArray& type, const QByteArray& body) {
  QByteArray chunk;
  char field[4];
  qToBigEndian(quint32(body.size()), field);
  chunk.append(field, 4);
  const QByteArray typed = type + body;
  chunk.append(typed);
  qToBigEndian(crc32(typed), field);
  chunk.append(field, 4);
  return chunk;
}

// A small PNG file whose valid header claims width × height pixels; its data is a few bytes.
QByteArray pngHeaderClaiming(quint32 width, quint32 height) {
  QByteArray ihdr("IHDR");
  char sides[8];
  qToBigEndian(width, sides);
  qToBigEndian(height, sides + 4);
  ihdr.append(sides, 8);
  ihdr.append("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  QByteArray png("\x89PNG\r\n\x1a\n", 8);
  // mid(4) drops the "IHDR" prefix so pngChunk writes the type once, leaving the 13-byte header
  // body.
  png.append(pngChunk("IHDR", ihdr.mid(4)));
  png.append(pngChunk("IDAT", QByteArray("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)));
  png.append(pngChunk("IEND", QByteArray()));
  return png;
}

QImage white(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::white);
  return image;
}

// The loose thresholds tolerate JPEG compression noise.
bool isBlack(QRgb pixel) { return qRed(pixel) < 20 && qGreen(pixel) < 20 && qBlue(pixel) < 20; }
bool isWhite(QRgb pixel) { return qRed(pixel) > 235 && qGreen(pixel) > 235 && qBlue(pixel) > 235; }

}  // namespace

TEST(AvatarImage, ProcessesPicturesIntoALetterboxedSquareAndRefusesBadFiles) {
  QTemporaryDir fixtures;
  ASSERT_TRUE(fixtures.isValid());
  const auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile file(fixtures.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Returns the path even if opening failed; the EXPECT records that failure.
    return file.fileName();
  };
  const auto save = [&](const QString& name, const QImage& image, const char* format) {
    const QString path = fixtures.filePath(name);
    EXPECT_TRUE(image.save(path, format));
    return path;
  };
  QFile jpeg(save(QStringLiteral("whole.jpg"), white(300, 200), "JPEG"));
  ASSERT_TRUE(jpeg.open(QIODevice::ReadOnly));
  // The truncated-JPEG case below keeps only the first half of these bytes.
  const QByteArray jpegBytes = jpeg.readAll();

  struct Case {
    const char* name;
    QString path;
    std::optional<AvatarPlacement> expected;  // empty: refused as not a picture
    const char* error = nullptr;              // set: refused with this error text
  };
  // Expected placements for a 200 square: 400 × 100 scales by half to 200 × 50, centred at y =
  // (200 - 50) / 2 = 75; portrait mirrors it, and the 1 × 1 picture fills the square.
  const std::vector<Case> cases = {
      {"landscape", save("wide.png", white(400, 100), "PNG"), AvatarPlacement{200, 50, 0, 75}},
      {"portrait", save("tall.png", white(100, 400), "PNG"), AvatarPlacement{50, 200, 75, 0}},
      {"square", save("square.jpg", white(300, 300), "JPEG"), AvatarPlacement{200, 200, 0, 0}},
      {"one pixel", save("dot.png", white(1, 1), "PNG"), AvatarPlacement{200, 200, 0, 0}},
      {"truncated JPEG", write("cut.jpg", jpegBytes.left(jpegBytes.size() / 2)), std::nullopt},
      {"PNG claiming 20000 x 20000", write("huge.png", pngHeaderClaiming(20000, 20000)), std::nullopt,
       "The picture is too large (20000 × 20000 pixels)"},
      {"text file", write("notes.txt", "just some words, not a picture\n"), std::nullopt},
      {"missing file", fixtures.filePath("gone.png"), std::nullopt, "Selected file does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      try {
        avatar_image::process(c.path, 200, 1700000000123);
        // Reaching here means a file that should be refused was accepted.
        ADD_FAILURE() << "accepted";
      } catch (const AvatarImageError& error) {
        EXPECT_EQ(QString::fromStdString(error.what()), QString::fromUtf8(c.error));
      }
      continue;
    }
    const auto result = avatar_image::process(c.path, 200, 1700000000123);
    if (!c.expected) {
      EXPECT_FALSE(result);
      continue;
    }
    ASSERT_TRUE(result);
    const AvatarPlacement p = *c.expected;
    // Recomputes placement from the source picture's sides, tying the table's numbers to what
    // process drew.
    const AvatarPlacement computed = avatar_image::placement(QImage(c.path).width(), QImage(c.path).height(), 200);
    EXPECT_EQ(std::tie(computed.width, computed.height, computed.x, computed.y), std::tie(p.width, p.height, p.x, p.y));

    // The output name carries the timestamp passed to process.
    EXPECT_EQ(QFileInfo(result->path).fileName(), QStringLiteral("processed_avatar_1700000000123.jpg"));
    EXPECT_TRUE(result->path.startsWith(QDir::tempPath()));
    QImage written(result->path, "JPEG");
    ASSERT_EQ(written.size(), QSize(200, 200));
    // Picture inside its rectangle, black bars outside it.
    EXPECT_TRUE(isWhite(written.pixel(p.x + p.width / 2, p.y + p.height / 2)));
    if (p.y > 0) EXPECT_TRUE(isBlack(written.pixel(100, p.y / 2)));
    if (p.x > 0) EXPECT_TRUE(isBlack(written.pixel(p.x / 2, 100)));

    // The temporary directory goes with the last copy of the result.
    const QString directory = QFileInfo(result->path).absolutePath();
    { ProcessedAvatar copy = *result; }
    // The copy is gone, but result still holds the directory.
    EXPECT_TRUE(QFileInfo::exists(directory));
    auto moved = std::move(const_cast<std::optional<ProcessedAvatar>&>(result));
    moved.reset();
    // Dropping the last holder removes the directory.
    EXPECT_FALSE(QFileInfo::exists(directory));
  }
}

// A file of `size` bytes: `head`, then zeros. Counts what is read of it.
class SyntheticFile : public QIODevice {
 public:
  // Unbuffered so each read reaches readData and delivered counts exactly what the decoder pulled.
  SyntheticFile(QByteArray head, qint64 size) : _head(std::move(head)), _size(size) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  bool isSequential() const override { return false; }
  qint64 size() const override { return _size; }
  bool seek(qint64 position) override {
    QIODevice::seek(position);
    // readData serves from _at, so it must follow every seek.
    _at = position;
    return true;
  }
  qint64 delivered = 0;

 protected:
  qint64 readData(char* data, qint64 max) override {
    const qint64 n = std::min(max, _size - _at);
    // Bytes past head are zeros, so 64 MiB are served without being stored.
    for (qint64 i = 0; i < n; ++i) data[i] = _at + i < _head.size() ? _head.at(_at + i) : '\0';
    _at += n;
    delivered += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray _head;
  qint64 _size;
  qint64 _at = 0;
};

// A picked file is refused from its header: a large file that is no picture, or a picture whose
// header claims too many pixels, is never read into memory first.
TEST(AvatarImage, RefusesFromTheHeaderWithoutReadingTheWholeFile) {
  // 64 MiB of file against a 1 MiB ceiling on bytes read: reading the whole file would fail the
  // check.
  constexpr qint64 kFileSize = 64 * 1024 * 1024;
  const struct {
    const char* name;
    QByteArray head;
    bool throws;
  } cases[] = {
      {"not a picture", QByteArray("just some text, then nothing"), false},
      {"a picture claiming too many pixels", pngHeaderClaiming(60000, 60000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticFile file(c.head, kFileSize);
    bool threw = false;
    std::optional<QImage> image;
    try {
      // A non-picture returns empty without throwing and the oversized header throws; neither
      // yields an image.
      image = avatar_image::decode(file);
    } catch (const AvatarImageError&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.throws);
    EXPECT_FALSE(image);
    EXPECT_LT(file.delivered, 1024 * 1024);
  }
}

TEST(AvatarImage, FailureTextFollowsThePermissionRule) {
  // Only the permission error maps to the grant request; other errors keep their text behind a
  // prefix.
  EXPECT_EQ(avatar_image::failureText("No permission to read the file"),
            "Please grant camera/storage permission to select an image");
  EXPECT_EQ(avatar_image::failureText("Selected file does not exist"),
            "Failed to process image: Selected file does not exist");
}

}  // namespace tavrello

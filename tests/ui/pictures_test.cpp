#include "ui/widgets/pictures.h"

#include <QDir>
#include <QFile>
#include <QPixmapCache>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tavrello {
namespace {

const QString kPicture = QStringLiteral(":/assets/dark_bg.png");
constexpr QRgb kMarker = 0xFF00FF00;  // no pixel of the real picture

// Each case starts with an empty cache folder of its own and nothing held in memory, like a
// program started for the first time.
class DrawnCovers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QFile::exists(kPicture));
    ASSERT_TRUE(_cache.isValid());
    _savedCacheHome = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(_cache.path()));
    QPixmapCache::clear();
  }
  void TearDown() override {
    QThreadPool::globalInstance()->waitForDone();
    qputenv("XDG_CACHE_HOME", _savedCacheHome);
    QPixmapCache::clear();
  }

  // A start's first drawing of the picture, prefetched as the first screen does.
  static QImage drawAsAStartDoes(const QSize& size) {
    QPixmapCache::clear();
    prefetchCoverPicture(kPicture);
    const QImage image = coverPicture(kPicture, size, 1.0).toImage().convertToFormat(QImage::Format_RGB32);
    QThreadPool::globalInstance()->waitForDone();  // the drawing is written by a worker
    return image;
  }

  QString cachedFile() const {
    const QStringList files = QDir(_cache.path() + QStringLiteral("/Tavrello/pictures")).entryList(QDir::Files);
    return files.size() == 1 ? _cache.path() + QStringLiteral("/Tavrello/pictures/") + files.first() : QString();
  }

  // Changes the cached file's bytes in place.
  void editCachedFile(const std::function<void(QByteArray&)>& edit) const {
    QFile file(cachedFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    edit(bytes);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }

  // Paints every pixel of a kept file's bytes with the marker, header untouched.
  static void markPixels(QByteArray& bytes, const QSize& size) {
    const qsizetype pixels = qsizetype(size.width()) * size.height() * 4;
    ASSERT_GT(bytes.size(), pixels);
    for (qsizetype at = bytes.size() - pixels; at < bytes.size(); at += 4) {
      qToUnaligned<quint32>(kMarker, bytes.data() + at);  // pixels are kept in native order
    }
  }
  void markCachedPixels(const QSize& size) const {
    editCachedFile([&](QByteArray& bytes) { markPixels(bytes, size); });
  }

  static bool allMarked(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (image.pixel(x, y) != kMarker) return false;
      }
    }
    return true;
  }

 private:
  QTemporaryDir _cache;
  QByteArray _savedCacheHome;
};

TEST_F(DrawnCovers, TheNextStartUsesTheDrawingOfThisOneAtTheSameSizeOnly) {
  const QSize size(40, 80);
  const QImage first = drawAsAStartDoes(size);
  ASSERT_EQ(first.size(), size);
  ASSERT_FALSE(cachedFile().isEmpty()) << "the drawing is kept";

  // Marked pixels show that the next start took the kept drawing and did not decode again.
  markCachedPixels(size);
  EXPECT_TRUE(allMarked(drawAsAStartDoes(size)));

  // Another size is decoded from the picture itself.
  const QImage other = drawAsAStartDoes(QSize(50, 100));
  EXPECT_EQ(other.size(), QSize(50, 100));
  EXPECT_FALSE(allMarked(other));
}

TEST_F(DrawnCovers, ADamagedOrForeignDrawingIsIgnored) {
  const QSize size(40, 80);
  const QImage reference = drawAsAStartDoes(size);
  ASSERT_FALSE(cachedFile().isEmpty());
  QFile original(cachedFile());
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  const QByteArray valid = original.readAll();
  original.close();

  // The header: magic, format version, the source (a QString: length in bytes, UTF-16), width,
  // height, pixel format; then the pixels. All big-endian (QDataStream).
  const qsizetype sourceBytes = qFromBigEndian<quint32>(valid.constData() + 8);
  const qsizetype widthAt = 12 + sourceBytes;
  const struct {
    const char* what;
    std::function<void(QByteArray&)> damage;
  } cases[] = {
      {"pixels cut short", [](QByteArray& b) { b.chop(100); }},
      {"pixels too many", [](QByteArray& b) { b.append(16, '\0'); }},
      {"not our file", [](QByteArray& b) { b[0] = 'X'; }},
      {"drawn by another build", [](QByteArray& b) { b[12 + 1] = b[12 + 1] == '9' ? '8' : '9'; }},
      {"a source of absurd length", [](QByteArray& b) { qToBigEndian<quint32>(0x7ffffffe, b.data() + 8); }},
      {"absurd width", [widthAt](QByteArray& b) { qToBigEndian<qint32>(1 << 30, b.data() + widthAt); }},
      {"negative height", [widthAt](QByteArray& b) { qToBigEndian<qint32>(-80, b.data() + widthAt + 4); }},
      {"unknown pixel format", [widthAt](QByteArray& b) { qToBigEndian<quint32>(1000, b.data() + widthAt + 8); }},
      {"empty file", [](QByteArray& b) { b.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    editCachedFile([&](QByteArray& bytes) {
      bytes = valid;
      markPixels(bytes, size);  // so that a drawing taken despite the damage shows
      c.damage(bytes);
    });
    const QImage drawn = drawAsAStartDoes(size);
    EXPECT_EQ(drawn, reference) << "decoded from the picture itself";
  }
}

TEST_F(DrawnCovers, AKeptDrawingIsDrawnOnceForEachSize) {
  int drawings = 0;
  auto draw = [&](const QSize& size) {
    return [&drawings, size]() {
      ++drawings;
      QImage image(size, QImage::Format_ARGB32_Premultiplied);
      image.fill(QColor(10, 20, 30, 255));
      return image;
    };
  };
  const QImage first = keptDrawing(QStringLiteral("test"), kPicture, QSize(12, 12), draw(QSize(12, 12)));
  QThreadPool::globalInstance()->waitForDone();
  const QImage again = keptDrawing(QStringLiteral("test"), kPicture, QSize(12, 12), draw(QSize(12, 12)));
  EXPECT_EQ(drawings, 1) << "the second start reads the first one's drawing";
  EXPECT_EQ(again, first);

  // Another size, or another drawing of the same picture, is drawn.
  keptDrawing(QStringLiteral("test"), kPicture, QSize(16, 16), draw(QSize(16, 16)));
  keptDrawing(QStringLiteral("other"), kPicture, QSize(12, 12), draw(QSize(12, 12)));
  EXPECT_EQ(drawings, 3);
}

}  // namespace
}  // namespace tavrello

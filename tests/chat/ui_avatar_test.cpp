/*
 * Checks avatar loading against a local scripted HTTP server. A downloaded image replaces the
 * letter, and a repeated URL is served from a cache with no second request. A failed fetch logs
 * its URL and keeps the letter, and ImageLoader refuses a body above its size limit. Replies are
 * queued and consumed one per request in order, and waitFor pumps the event loop until a condition
 * holds.
 */
#include "core/net/image_loader.h"
#include "http_fixture.h"
#include "log_capture.h"
#include "ui/widgets/avatar_circle.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>

#include <gtest/gtest.h>

namespace tavrello {
namespace {

using testing::HttpFixture;
using testing::LogCapture;
using testing::ScriptedReply;

// Encodes an 8×8 image filled with one colour as PNG bytes, so the pixel at an avatar's centre can
// be compared with that colour.
QByteArray png(QColor colour) {
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Bounded by real time: loopback only, and at most two seconds.
bool waitFor(const std::function<bool()>& done) {
  // Pumps events in 20 ms slices until done() holds or 2000 ms pass. It then checks done() once
  // more, so a condition met during the last slice still counts.
  QDeadlineTimer deadline(2000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(AvatarCircleTest, PhotoOverLetterWithOneCachedRequestAndFailuresKeepTheLetter) {
  LogCapture log;
  HttpFixture server;
  // The PNG answers the first request and the 404 the next one. That next one is the missing.png
  // fetch, since the second avatar makes no request.
  server.enqueue(ScriptedReply{200, png(Qt::red), "image/png"});
  server.enqueue(ScriptedReply{404, "missing", "text/plain"});

  AvatarCircle avatar(40);
  avatar.setLetter("B");
  avatar.setImageUrl(server.url("/a.png"));
  ASSERT_TRUE(waitFor([&] { return avatar.hasImage(); }));
  // The image request carried a one-hour max-age cache header.
  EXPECT_EQ(server.last().header("Cache-Control").value_or(""), "max-age=3600");
  EXPECT_EQ(avatar.grab().toImage().pixelColor(avatar.width() / 2, avatar.height() / 2), QColor(Qt::red));

  AvatarCircle again(40);
  again.setImageUrl(server.url("/a.png"));
  ASSERT_TRUE(waitFor([&] { return again.hasImage(); }));
  EXPECT_EQ(server.requests().size(), 1) << "the second avatar came from the cache";

  AvatarCircle broken(40);
  broken.setLetter("C");
  broken.setImageUrl(server.url("/missing.png"));
  ASSERT_TRUE(waitFor([&] { return log.containsPrefix("Error loading avatar from: "); }));
  EXPECT_FALSE(broken.hasImage());
  EXPECT_EQ(broken.letter(), "C");
  EXPECT_TRUE(log.contains("Error loading avatar from: " + server.url("/missing.png")));
}

TEST(AvatarCircleTest, OversizedPictureIsRefused) {
  HttpFixture server;
  // The body is 1024 bytes over ImageLoader::kMaxBytes. The callback must get a null image and an
  // error instead of a decoded picture.
  server.enqueue(ScriptedReply{200, QByteArray(ImageLoader::kMaxBytes + 1024, 'x'), "image/png"});
  QString error;
  bool done = false;
  QObject context;
  ImageLoader::instance().load(QUrl(server.url("/big.png")), &context, [&](const QImage& image, const QString& e) {
    EXPECT_TRUE(image.isNull());
    error = e;
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_TRUE(error.startsWith("image larger than")) << error.toStdString();
}

}  // namespace
}  // namespace tavrello

/*
 * Fetches HTTP(S) images, decodes them and keeps decoded copies in a QCache keyed by the URL text.
 * load serves cache hits; otherwise it queues the caller in _waiting under that key and starts one
 * request per key. The reply's handlers enforce the size bound, then decode and cache the image,
 * and call finish, which passes one outcome to every live waiter.
 */
#include "core/net/image_loader.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace tavrello {

ImageLoader& ImageLoader::instance() {
  static ImageLoader* loader = new ImageLoader();
  return *loader;
}

ImageLoader::ImageLoader(QNetworkAccessManager* network, QObject* parent)
    : QObject(parent), _network(network ? network : new QNetworkAccessManager(this)) {}

ImageLoader::~ImageLoader() = default;

void ImageLoader::load(const QUrl& url, QObject* context, Callback done, const QByteArray& cacheControl) {
  const QString key = url.toString();
  const bool fresh = cacheControl == "no-cache";
  // "no-cache" bypasses this lookup, but a successful fetch still refills the cache.
  if (const QImage* cached = fresh ? nullptr : _cache.object(key)) {
    const QImage copy = *cached;
    // A cache hit is still delivered through the event loop, so done never runs inside load
    // itself. The image is copied first because the cache may delete its own copy on a later
    // insert.
    QTimer::singleShot(0, context, [done = std::move(done), copy] { done(copy, QString()); });
    return;
  }
  // operator[] creates the list on first use and finish removes it with take, so a key with no
  // pending request has no entry.
  auto& waiters = _waiting[key];
  waiters.push_back(Waiter{context, std::move(done)});
  if (waiters.size() > 1) return;  // one request per address

  if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
    // Queued rather than called directly, so this failure also arrives after load has returned.
    QTimer::singleShot(0, this, [this, key] { finish(key, QImage(), QStringLiteral("unsupported address")); });
    return;
  }
  QNetworkRequest request(url);
  request.setRawHeader("Cache-Control", cacheControl);
  request.setTransferTimeout(kTimeoutMs);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = _network->get(request);
  // A picture larger than the bound is not worth the memory: stop reading it.
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
    // total is -1 when the size is unknown, so in that case only the received count can trip the
    // bound.
    if (received > kMaxBytes || total > kMaxBytes) {
      reply->setProperty("tooLarge", true);
      reply->abort();
    }
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, key] {
    reply->deleteLater();
    if (reply->property("tooLarge").toBool()) {
      finish(key, QImage(), QStringLiteral("image larger than %1 bytes").arg(kMaxBytes));
      return;
    }
    if (reply->error() != QNetworkReply::NoError) {
      finish(key, QImage(), reply->errorString());
      return;
    }
    QImage image;
    if (!image.loadFromData(reply->readAll())) {
      finish(key, QImage(), QStringLiteral("not an image"));
      return;
    }
    _cache.insert(key, new QImage(image));
    finish(key, image, QString());
  });
}

void ImageLoader::finish(const QString& key, const QImage& image, const QString& error) {
  const std::vector<Waiter> waiters = _waiting.take(key);
  for (const Waiter& waiter : waiters) {
    // A waiter whose context was destroyed, or was null from the start, is dropped without a call.
    if (waiter.context) waiter.done(image, error);
  }
}

}  // namespace tavrello

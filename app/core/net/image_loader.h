#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace tavrello {

// Fetches pictures (avatars) over HTTP(S) once and keeps the decoded images in a small memory
// cache. A reply is given up past a time-out or a size bound; a failure reports the error text.
class ImageLoader : public QObject {

 public:
  // Outcome of one load: an image, or a null image and the error text.
  using Callback = std::function<void(const QImage& image, const QString& error)>;

  static constexpr qint64 kMaxBytes = 8 * 1024 * 1024;
  static constexpr int kTimeoutMs = 15000;
  static constexpr int kCacheImages = 64;

  static ImageLoader& instance();
  explicit ImageLoader(QNetworkAccessManager* network = nullptr, QObject* parent = nullptr);
  ~ImageLoader() override;

  // Calls `done` on the UI loop, at once when cached; dropped when `context` is gone.
  // `cacheControl` is sent as the "Cache-Control" header; "no-cache" also skips the memory cache.
  void load(const QUrl& url, QObject* context, Callback done, const QByteArray& cacheControl = "max-age=3600");
  bool isCached(const QUrl& url) const { return _cache.contains(url.toString()); }

 private:
  struct Waiter {
    QPointer<QObject> context;
    Callback done;
  };
  void finish(const QString& key, const QImage& image, const QString& error);

  QNetworkAccessManager* _network;
  QCache<QString, QImage> _cache{kCacheImages};
  QHash<QString, std::vector<Waiter>> _waiting;
};

}  // namespace tavrello

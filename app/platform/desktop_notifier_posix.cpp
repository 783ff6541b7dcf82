/*
 * Shows desktop notifications through the freedesktop Notifications service on the session bus.
 * show() sends an asynchronous Notify, and when the reply arrives it records the server's id under
 * the notice's tag. The next show() with that tag passes this id as the id to replace, so the
 * server replaces the old notification. The ActionInvoked and NotificationClosed signals are
 * mapped back to tags through the same table, and both close() and a close by the server forget
 * the id.
 */
#include "platform/desktop_notifier.h"

#include "platform/log.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QHash>

namespace tavrello {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The "image-data" hint: width, height, row stride, alpha, bits per sample, channels, bytes.
struct ImageData {
  QImage image;
};

QDBusArgument& operator<<(QDBusArgument& out, const ImageData& data) {
  // The hint describes 8-bit RGBA with alpha in 4 channels; converting first makes the bytes match
  // those fields whatever the source format.
  const QImage image = data.image.convertToFormat(QImage::Format_RGBA8888);
  out.beginStructure();
  out << image.width() << image.height() << int(image.bytesPerLine()) << true << 8 << 4
      << QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
  out.endStructure();
  return out;
}

// Only writing is used here, but qDBusRegisterMetaType needs both operators.
const QDBusArgument& operator>>(const QDBusArgument& in, ImageData&) { return in; }

}  // namespace
}  // namespace tavrello

Q_DECLARE_METATYPE(tavrello::ImageData)

namespace tavrello {

namespace {

// Freedesktop notifications (org.freedesktop.Notifications on the session bus).
class FreedesktopNotifier final : public DesktopNotifier {
  Q_OBJECT

 public:
  explicit FreedesktopNotifier(QObject* parent) : DesktopNotifier(parent), _bus(QDBusConnection::sessionBus()) {
    qDBusRegisterMetaType<ImageData>();
    _bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                 QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    _bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                 QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
  }

  void show(const Notice& notice) override {
    if (!_bus.isConnected()) return;
    QStringList actions;
    // A click on the notification raises the window.
    actions << QString::fromLatin1(kDefaultAction) << QStringLiteral("Open");
    for (const Action& action : notice.actions) actions << action.id << action.label;
    QVariantMap hints;
    // The specification's urgency byte: 1 is normal, 2 is critical.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(notice.urgent ? 2 : 1)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tavrello"));
    // The program plays its own sounds (or none, in silent mode).
    hints.insert(QStringLiteral("suppress-sound"), true);
    if (notice.urgent) hints.insert(QStringLiteral("resident"), true);
    if (!notice.image.isNull()) hints.insert(QStringLiteral("image-data"), QVariant::fromValue(ImageData{notice.image}));
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Notify"));
    // Notify's arguments, in order: app name, id to replace (0 for a tag with no recorded
    // notification), icon, summary, body, actions, hints and timeout. A timeout of 0 keeps an
    // urgent notice until it is dismissed; -1 leaves the expiry to the server.
    call << QStringLiteral("Tavrello") << _ids.value(notice.tag, 0u) << QStringLiteral("tavrello") << notice.title
         << notice.body << actions << hints << int(notice.urgent ? 0 : -1);
    const QString tag = notice.tag;
    // The watcher is parented to the notifier and deletes itself after the reply, so a notifier
    // destroyed first takes its pending watchers with it.
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, tag]() {
      watcher->deleteLater();
      const QDBusPendingReply<uint> reply = *watcher;
      if (reply.isError()) {
        TLOG(lcPlatform, QStringLiteral("Desktop notification not shown: ") + reply.error().message());
        return;
      }
      // Until this reply arrives the tag has no id, so close() for it sends nothing.
      _ids.insert(tag, reply.value());
    });
  }

  void close(const QString& tag) override {
    // take() removes the entry; a tag that is not recorded yields 0.
    const uint id = _ids.take(tag);
    if (id == 0 || !_bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface),
                                                       QStringLiteral("CloseNotification"));
    call << id;
    _bus.asyncCall(call);
  }

 private Q_SLOTS:
  void onActionInvoked(uint id, const QString& action) {
    // Ids the notifier never recorded map to an empty tag and are dropped; the service's signals
    // also cover other programs' notifications.
    const QString tag = _ids.key(id);
    if (!tag.isEmpty()) Q_EMIT actionInvoked(tag, action);
  }
  void onClosed(uint id, uint) {
    const QString tag = _ids.key(id);
    if (!tag.isEmpty()) _ids.remove(tag);
  }

 private:
  QDBusConnection _bus;
  QHash<QString, uint> _ids;
};

}  // namespace

std::unique_ptr<DesktopNotifier> DesktopNotifier::create(QObject* parent) {
  return std::make_unique<FreedesktopNotifier>(parent);
}

}  // namespace tavrello

#include "desktop_notifier_posix.moc"

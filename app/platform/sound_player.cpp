#include "platform/sound_player.h"

#include "platform/log.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QMediaPlayer>
#include <QStandardPaths>
#include <QUrl>

#include <coroutine>
#include <thread>
#include <utility>

#if defined(Q_OS_LINUX)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace tavrello {
namespace {

class QtSoundPlayer final : public SoundPlayer {
 public:
  QtSoundPlayer() : _player(new QMediaPlayer()), _output(new QAudioOutput(_player)) {
    _player->setAudioOutput(_output);
    QObject::connect(_player, &QMediaPlayer::mediaStatusChanged, _player, [this](QMediaPlayer::MediaStatus status) {
      if (status == QMediaPlayer::EndOfMedia && _mode == ReleaseMode::release && _onComplete) _onComplete();
    });
    QObject::connect(_player, &QMediaPlayer::errorOccurred, _player,
                     [this](QMediaPlayer::Error error, const QString& text) {
                       if (error != QMediaPlayer::NoError && _onError) _onError(text);
                     });
  }

  ~QtSoundPlayer() override { release(); }

  void setVolume(double volume) override {
    if (_output) _output->setVolume(static_cast<float>(volume));
  }

  void setReleaseMode(ReleaseMode mode) override {
    _mode = mode;
    if (_player) _player->setLoops(mode == ReleaseMode::loop ? QMediaPlayer::Infinite : QMediaPlayer::Once);
  }

  void play(const QString& path) override {
    if (!_player) throw std::runtime_error("The player has been released");
    if (!QFileInfo(path).isFile()) throw std::runtime_error(("Sound file not found: " + path).toStdString());
    _player->setSource(QUrl::fromLocalFile(path));
    _player->play();
  }

  void stop() override {
    if (_player) _player->stop();
  }

  void release() override {
    if (!_player) return;
    _onComplete = nullptr;
    _onError = nullptr;
    QObject::disconnect(_player, nullptr, nullptr, nullptr);
    _player->stop();
    // Deleted from the event loop: release may be reached from one of the player's own signals.
    _player->deleteLater();
    _player = nullptr;
    _output = nullptr;
  }

  void setCompletionHandler(std::function<void()> handler) override { _onComplete = std::move(handler); }
  void setErrorHandler(std::function<void(const QString&)> handler) override { _onError = std::move(handler); }

 private:
  QMediaPlayer* _player;
  QAudioOutput* _output;
  ReleaseMode _mode = ReleaseMode::release;
  std::function<void()> _onComplete;
  std::function<void(const QString&)> _onError;
};

// Qt's media backend on Linux is GStreamer; its plugin loads the library and initialises it on
// the first player. Initialising it first, elsewhere, is allowed and makes that a no-op.
void startMediaBackend() {
#if defined(Q_OS_LINUX)
  QLibrary gstreamer(QStringLiteral("gstreamer-1.0"), 0);  // stays loaded: Qt's plugin needs it
  using InitCheck = int (*)(int*, char***, void**);
  if (auto init = reinterpret_cast<InitCheck>(gstreamer.resolve("gst_init_check"))) init(nullptr, nullptr, nullptr);
#endif
}

// The backend's thread; joined when the application ends.
std::thread& backendThread() {
  static std::thread thread;
  return thread;
}

void joinBackendThread() {
  if (backendThread().joinable()) backendThread().join();
}

// The coroutine waiting for the backend thread, until the UI loop resumes it. Held here so that a
// program ending before that turn of the loop (its posted resumption dropped) leaves the frame
// owned rather than orphaned.
std::coroutine_handle<>& backendWaiter() {
  static std::coroutine_handle<> waiter;
  return waiter;
}

void resumeBackendWaiter() {
  if (auto waiter = std::exchange(backendWaiter(), {})) waiter.resume();
}

// Runs `job` on a thread of its own at a low priority (on two cores it must not take the processor
// from the UI thread, which answers the user meanwhile) and resumes on the UI loop.
struct OnBackgroundThread {
  void (*job)();
  bool await_ready() const noexcept { return QCoreApplication::instance() == nullptr || backendThread().joinable(); }
  void await_suspend(std::coroutine_handle<> handle) const {
    qAddPostRoutine(&joinBackendThread);
    backendWaiter() = handle;
    backendThread() = std::thread([job = job]() {
#if defined(Q_OS_LINUX)
      setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#endif
      job();
      QMetaObject::invokeMethod(QCoreApplication::instance(), &resumeBackendWaiter, Qt::QueuedConnection);
    });
  }
  void await_resume() const {
    if (QCoreApplication::instance() == nullptr) job();
  }
};

QString soundsBelow(const QString& base) {
  return QDir::cleanPath(base + QStringLiteral("/assets/sounds"));
}

}  // namespace

std::unique_ptr<SoundPlayer> SoundPlayer::createPlatform() { return std::make_unique<QtSoundPlayer>(); }

QCoro::Task<void> SoundPlayer::loadBackend() { co_await OnBackgroundThread{&startMediaBackend}; }

QString findSoundsDirectory(const QString& programDir, const QStringList& dataDirs, const QString& currentDir) {
  QStringList candidates;
  if (!programDir.isEmpty()) {
    candidates << soundsBelow(programDir) << soundsBelow(programDir + QStringLiteral("/../share/tavrello"));
  }
  for (const QString& dataDir : dataDirs) candidates << soundsBelow(dataDir + QStringLiteral("/tavrello"));
  for (const QString& dir : candidates) {
    if (QFileInfo(dir).isDir()) return dir;
  }
  return soundsBelow(currentDir);
}

QString findSoundsDirectory() {
  const QString found = findSoundsDirectory(QCoreApplication::applicationDirPath(),
                                            QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation),
                                            QDir::currentPath());
  // Names the folder in use, so an installed copy can be told from a build tree.
  TLOG(lcSound, QStringLiteral("Sound effects from ") + found);
  return found;
}

}  // namespace tavrello

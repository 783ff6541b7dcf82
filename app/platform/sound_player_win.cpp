// Windows: Qt Multimedia's player (Windows Media Foundation decodes WAV and MP3).
#include "platform/sound_player.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QUrl>

#include <stdexcept>
#include <utility>

namespace tavrello {
namespace {

// Wraps one QMediaPlayer whose audio output is its child; the player pointer is null once
// release() has run, and every method checks it first.
class QtSoundPlayer final : public SoundPlayer {
 public:
  QtSoundPlayer() : _player(new QMediaPlayer()), _output(new QAudioOutput(_player)) {
    _player->setAudioOutput(_output);
    // Completion is reported only at end of media in release mode, so a looping sound never calls
    // the handler; using _player as the context ties both connections to the player's lifetime.
    QObject::connect(_player, &QMediaPlayer::mediaStatusChanged, _player, [this](QMediaPlayer::MediaStatus status) {
      if (status == QMediaPlayer::EndOfMedia && _mode == ReleaseMode::release && _onComplete) _onComplete();
    });
    QObject::connect(_player, &QMediaPlayer::errorOccurred, _player,
                     [this](QMediaPlayer::Error error, const QString& text) {
                       if (error != QMediaPlayer::NoError && _onError) _onError(text);
                     });
  }

  // release() returns at once when already released, so an explicit release followed by
  // destruction does nothing the second time.
  ~QtSoundPlayer() override { release(); }

  void setVolume(double volume) override {
    if (_output) _output->setVolume(static_cast<float>(volume));
  }

  void setReleaseMode(ReleaseMode mode) override {
    _mode = mode;
    // Loop mode repeats without end; any other mode plays once.
    if (_player) _player->setLoops(mode == ReleaseMode::loop ? QMediaPlayer::Infinite : QMediaPlayer::Once);
  }

  void play(const QString& path) override {
    if (!_player) throw std::runtime_error("The player has been released");
    // A missing file throws here, before any source is set; media errors after this arrive through
    // the error handler.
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
    // Handlers are cleared and signals cut before stop(), so stopping cannot invoke a completion
    // or error callback.
    QObject::disconnect(_player, nullptr, nullptr, nullptr);
    _player->stop();
    // Deleted from the event loop: release may be reached from one of the player's own signals.
    _player->deleteLater();
    _player = nullptr;
    // _output is a child of _player and goes with it, so only the pointer is cleared.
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

}  // namespace

std::unique_ptr<SoundPlayer> SoundPlayer::createPlatform() { return std::make_unique<QtSoundPlayer>(); }

// Media Foundation is part of the system and starts with the first player in a few milliseconds.
QCoro::Task<void> SoundPlayer::loadBackend() { co_return; }

}  // namespace tavrello

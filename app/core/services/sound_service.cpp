/*
 * Plays calling sound effects through platform SoundPlayer objects and makes a new player for each
 * sound. Creation starts initAudio, which awaits the output opener, makes the first player and
 * then completes _outputOpened, even on failure; playSound waits on that completion while it is
 * pending. A play then swaps the player, waits kStartDelay and posts startPlayback to the event
 * loop; stopSound posts its stop the same way. The _generation counter ties each scheduled start
 * and each error report to one play, so any later play or stop turns the earlier ones into no-ops.
 */
#include "core/services/sound_service.h"

#include "core/services/settings_service.h"
#include "core/util/async.h"
#include "platform/first_frame.h"
#include "platform/log.h"

#include <QDir>
#include <QPointer>

#include <exception>
#include <stdexcept>

namespace tavrello {
namespace {

void print(const QString& line) { TLOG(lcSound, line); }
QString errorText(const std::exception& error) { return QString::fromStdString(error.what()); }

constexpr Milliseconds kStartDelay(100);

}  // namespace

// Allocated on first call and never freed, so no destructor runs at exit.
SoundService& SoundService::instance() {
  static SoundService* service = new SoundService(
      &SoundPlayer::createPlatform, []() { return SettingsService::instance().generalSettings().silentMode; },
      findSoundsDirectory(), Clock::instance(), []() -> QCoro::Task<void> {
        // Nothing of the output before the first frame: connecting to the sound server and making
        // the first player run on the UI thread, which builds the first screen meanwhile.
        co_await firstFrame::released();
        co_await SoundPlayer::loadBackend();
      });
  return *service;
}

// Returns before the output is open: initAudio runs only to its first suspension, and the rest
// happens later.
SoundService::SoundService(SoundPlayerFactory createPlayer, std::function<bool()> silentMode, QString soundsDirectory,
                           Clock& clock, OutputOpener openOutput)
    : _createPlayer(std::move(createPlayer)),
      _openOutput(std::move(openOutput)),
      _silentMode(std::move(silentMode)),
      _soundsDirectory(std::move(soundsDirectory)),
      _clock(clock) {
  print(QStringLiteral("🔊 SoundService: Creating instance"));
  initAudio();  // started, not awaited
}

// Cancels the timer first so its callback, which stops the sound, cannot fire on a destroyed
// object.
SoundService::~SoundService() {
  _maxDurationTimer.cancel();
  if (_player) _player->release();
}

// The QPointer detects a service destroyed while the opener was awaited; after that no member may
// be touched.
QCoro::Task<void> SoundService::initAudio() {
  if (_initialized) co_return;
  QPointer<SoundService> self(this);
  std::optional<QString> failure;
  try {
    print(QStringLiteral("🔊 SoundService: Initializing audio service..."));
    // Without an opener nothing is awaited, and the first player is made at once.
    if (_openOutput) co_await _openOutput();
    if (!self) co_return;
    _player = newPlayer();
    _initialized = true;
    print(QStringLiteral("🔊 SoundService: Audio service initialized"));
  } catch (const std::exception& error) {
    failure = errorText(error);
  }
  // _outputOpened completes whether initialisation succeeded or threw, so waiting plays are never
  // left hanging. A failure leaves _player null and _initialized false.
  if (!self) co_return;
  if (failure) print(QStringLiteral("❌ SoundService: Error initializing audio: ") + *failure);
  _outputOpened.complete();
}

// Every new player starts at full volume.
std::unique_ptr<SoundPlayer> SoundService::newPlayer() {
  auto player = _createPlayer();
  if (!player) throw std::runtime_error("No audio player available");
  player->setVolume(1.0);
  return player;
}

// The old player is moved out before release, so _player is null while release runs and stays null
// if making the new one throws.
void SoundService::_recreatePlayer() {
  print(QStringLiteral("🔊 SoundService: Recreating audio player"));
  if (auto old = std::move(_player)) {
    try {
      old->release();
    } catch (const std::exception& error) {
      print(QStringLiteral("❌ SoundService: Error disposing player: ") + errorText(error));
    }
  }
  try {
    _player = newPlayer();
  } catch (const std::exception& error) {
    // Left without a player; the next play reports it and tries again.
    print(QStringLiteral("❌ SoundService: Error initializing audio: ") + errorText(error));
  }
}

void SoundService::betweenFrames(std::function<void()> fn) {
  // Posted to the event loop: it runs after the current event (and any paint in progress) ends.
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

// Silent mode is checked first, so a sound asked for in silent mode leaves any playing sound and
// its timer untouched.
QCoro::Task<void> SoundService::playSound(QString name, PlayOptions options) {
  print(QStringLiteral("🔊 SoundService: Attempting to play sound: ") + name);
  if (_silentMode && _silentMode()) {
    print(QStringLiteral("🔊 SoundService: Silent mode is on, skipping sound"));
    co_return;
  }
  _maxDurationTimer.cancel();

  if (!_outputOpened.isDone()) {
    // Still opening: the sound plays once the output is open, unless a stop or a newer sound
    // came meanwhile.
    QPointer<SoundService> self(this);
    // Both a stop and a newer play bump the counter, so a changed value after the wait means this
    // play was superseded.
    const quint64 waiting = ++_generation;
    co_await _outputOpened;
    if (!self || waiting != _generation) co_return;
  }

  bool failed = false;
  QString failure;
  try {
    if (_isPlaying) {
      print(QStringLiteral("🔊 SoundService: Stopping previous sound"));
      co_await stopSound();
    }
    // Making a new player for every sound keeps the previous player's handlers and release mode
    // from carrying over.
    _recreatePlayer();
    if (!_player) throw std::runtime_error("No audio player available");
    _currentSound = name;
    _isPlaying = true;
    // This generation is checked after the delay and again in startPlayback, since a stop can land
    // in either gap. Example: a stopSound 50 ms after playSound bumps the counter, so nothing is
    // posted after the 100 ms delay.
    const quint64 generation = ++_generation;
    _player->setReleaseMode(options.loop ? SoundPlayer::ReleaseMode::loop : SoundPlayer::ReleaseMode::release);
    co_await delay(_clock, kStartDelay);
    if (generation == _generation) {
      betweenFrames([this, name, maxDuration = options.maxDuration, generation]() {
        startPlayback(name, maxDuration, generation);
      });
    }
  } catch (const std::exception& error) {
    failed = true;
    failure = errorText(error);
  }
  // On any failure the state is reset and a new player is made, so the next play does not reuse a
  // player left in an unknown state.
  if (failed) {
    print(QStringLiteral("❌ SoundService: Error in playSound: ") + failure);
    _isPlaying = false;
    _currentSound.reset();
    _recreatePlayer();
  }
}

void SoundService::startPlayback(const QString& name, Milliseconds maxDuration, quint64 generation) {
  // A stop or a newer sound came while this one waited: it must not start (a looping sound
  // started here would otherwise ring on with nobody to stop it).
  if (generation != _generation) return;
  try {
    // For example, directory "sounds" and name "ringing.mp3" give "sounds/ringing.mp3"; cleanPath
    // also collapses doubled separators.
    const QString path = QDir::cleanPath(_soundsDirectory + QLatin1Char('/') + name);
    print(QStringLiteral("🔊 SoundService: Playing from desktop path: ") + path);
    if (!_player) throw std::runtime_error("No audio player available");
    // On a natural end this clears the playing state and the max-duration timer.
    _player->setCompletionHandler([this]() {
      print(QStringLiteral("🔊 SoundService: Sound completed: ") + _currentSound.value_or(QStringLiteral("null")));
      _isPlaying = false;
      _currentSound.reset();
      _maxDurationTimer.cancel();
    });
    // Errors from a player whose play has been superseded are ignored.
    _player->setErrorHandler([this, generation](const QString& error) {
      if (generation != _generation) return;
      print(QStringLiteral("❌ SoundService: Error playing sound on platform thread: ") + error);
      stopSound();
    });
    _player->play(path);
    _maxDurationTimer.cancel();
    // Stops the sound after maxDuration (30 s by default) unless it has already ended, which
    // bounds a looping sound.
    _maxDurationTimer = _clock.singleShot(maxDuration, this, [this]() {
      if (!_isPlaying) return;
      print(QStringLiteral("🔊 SoundService: Max duration reached, stopping sound"));
      stopSound();
    });
  } catch (const std::exception& error) {
    print(QStringLiteral("❌ SoundService: Error playing sound on platform thread: ") + errorText(error));
    stopSound();
  }
}

QCoro::Task<void> SoundService::stopSound() {
  print(QStringLiteral("🔊 SoundService: Stopping sound: ") + _currentSound.value_or(QStringLiteral("null")));
  _maxDurationTimer.cancel();
  // Bumping the generation cancels any play still waiting for the output, for the start delay or
  // for its posted start.
  ++_generation;
  try {
    // Acts on whichever player is current when it runs.
    betweenFrames([this]() {
      try {
        if (_player) _player->stop();
      } catch (const std::exception& error) {
        print(QStringLiteral("❌ SoundService: Error stopping sound on platform thread: ") + errorText(error));
        _recreatePlayer();
      }
    });
  } catch (const std::exception& error) {
    print(QStringLiteral("❌ SoundService: Error in stopSound: ") + errorText(error));
    _recreatePlayer();
  }
  // The flags are cleared at once, before the posted stop has run.
  _isPlaying = false;
  _currentSound.reset();
  print(QStringLiteral("🔊 SoundService: Sound stop attempt completed"));
  co_return;
}

}  // namespace tavrello

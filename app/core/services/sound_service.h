#pragma once

#include "core/util/async.h"
#include "platform/clock.h"
#include "platform/sound_player.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tavrello {

// How a sound is played: once or in a loop, and for how long at most.
struct SoundPlayOptions {
  bool loop = false;
  Milliseconds maxDuration = Milliseconds(30000);
};

// Plays the sound effects of calling. Every sound gets a fresh player; player commands run from
// the event loop between frames, never inside a paint. The audio output opens in the background
// from creation on; a sound asked for before it is open plays once it is.
class SoundService final : public QObject {
 public:
  using PlayOptions = SoundPlayOptions;
  // Opens the audio output without holding up its caller; the first player is made once it is done.
  using OutputOpener = std::function<QCoro::Task<void>()>;

  static SoundService& instance();
  // `silentMode` is read at every play; `soundsDirectory` holds the sound files. Without an
  // opener the output is taken as open at once.
  SoundService(SoundPlayerFactory createPlayer, std::function<bool()> silentMode, QString soundsDirectory,
               Clock& clock = Clock::instance(), OutputOpener openOutput = {});
  ~SoundService() override;

  // `playSound("ringing.mp3", {.loop = true, .maxDuration = timeout})`. Returns once the sound is
  // scheduled to start (about 100 ms later).
  QCoro::Task<void> playSound(QString name, PlayOptions options = {});
  QCoro::Task<void> stopSound();

  // Internal state, public for tests.
  std::unique_ptr<SoundPlayer> _player;
  std::optional<QString> _currentSound;
  bool _isPlaying = false;
  bool _initialized = false;  // the first player has been made
  TimerHandle _maxDurationTimer;
  void _recreatePlayer();

 private:
  QCoro::Task<void> initAudio();
  std::unique_ptr<SoundPlayer> newPlayer();
  void startPlayback(const QString& name, Milliseconds maxDuration, quint64 generation);
  void betweenFrames(std::function<void()> fn);

  SoundPlayerFactory _createPlayer;
  OutputOpener _openOutput;
  // Done once the audio initialisation has ended, successfully or not.
  Completion<> _outputOpened;
  std::function<bool()> _silentMode;
  QString _soundsDirectory;
  Clock& _clock;
  // Bumped by every play and stop: a play still waiting for its turn when a newer play or a
  // stop came does not start.
  quint64 _generation = 0;
};

}  // namespace tavrello

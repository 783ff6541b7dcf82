#pragma once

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
// the event loop between frames, never inside a paint.
class SoundService final : public QObject {
 public:
  using PlayOptions = SoundPlayOptions;

  static SoundService& instance();
  // `silentMode` is read at every play; `soundsDirectory` holds the sound files.
  SoundService(SoundPlayerFactory createPlayer, std::function<bool()> silentMode, QString soundsDirectory,
               Clock& clock = Clock::instance());
  ~SoundService() override;

  // `playSound("ringing.mp3", {.loop = true, .maxDuration = timeout})`. Returns once the sound is
  // scheduled to start (about 100 ms later).
  QCoro::Task<void> playSound(QString name, PlayOptions options = {});
  QCoro::Task<void> stopSound();

  // Internal state, public for tests.
  std::unique_ptr<SoundPlayer> _player;
  std::optional<QString> _currentSound;
  bool _isPlaying = false;
  bool _initialized = false;
  TimerHandle _maxDurationTimer;
  void _recreatePlayer();

 private:
  void initAudio();
  std::unique_ptr<SoundPlayer> newPlayer();
  void startPlayback(const QString& name, Milliseconds maxDuration, quint64 generation);
  void betweenFrames(std::function<void()> fn);

  SoundPlayerFactory _createPlayer;
  std::function<bool()> _silentMode;
  QString _soundsDirectory;
  Clock& _clock;
  // Bumped by every play and stop: a play still waiting for its turn when a newer play or a
  // stop came does not start.
  quint64 _generation = 0;
};

}  // namespace tavrello

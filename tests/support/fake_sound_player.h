#pragma once

#include "platform/sound_player.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace tavrello::testing {

// An audio player that records what it is told; sounds end when the test says so.
class FakeSoundPlayer final : public SoundPlayer {
 public:
  // What one player saw; kept by the factory after the service dropped the player.
  struct Record {
    int id = 0;
    double volume = -1.0;
    std::optional<ReleaseMode> mode;
    QStringList played;  // paths, in order
    int stops = 0;
    bool released = false;
    bool playing = false;  // started and neither stopped, released nor finished
    std::optional<QString> failPlay;  // the next play throws this text
    std::function<void()> onComplete;
    std::function<void(const QString&)> onError;

    // Ends a sound played once (as the real player does; a looping sound never ends).
    void finish();
    void fail(const QString& error);
  };

  explicit FakeSoundPlayer(std::shared_ptr<Record> record) : _record(std::move(record)) {}

  void setVolume(double volume) override { _record->volume = volume; }
  void setReleaseMode(ReleaseMode mode) override { _record->mode = mode; }
  void play(const QString& path) override;
  void stop() override;
  void release() override;
  void setCompletionHandler(std::function<void()> handler) override { _record->onComplete = std::move(handler); }
  void setErrorHandler(std::function<void(const QString&)> handler) override { _record->onError = std::move(handler); }

 private:
  std::shared_ptr<Record> _record;
};

class FakeSoundPlayerFactory {
 public:
  std::vector<std::shared_ptr<FakeSoundPlayer::Record>> players;  // every player made, oldest first

  std::function<std::unique_ptr<SoundPlayer>()> function();
  FakeSoundPlayer::Record& last() { return *players.back(); }
  // Players currently playing something.
  int playingCount() const;
};

}  // namespace tavrello::testing

/*
 * Implements the recording sound player and its factory. Each player writes into a Record that the
 * factory keeps, so a test can inspect a player after the service releases it and can end or fail
 * its sound through finish and fail.
 */
#include "fake_sound_player.h"

#include <stdexcept>
#include <utility>

namespace tavrello::testing {

void FakeSoundPlayer::Record::finish() {
  // A sound that is looping or no longer playing does not complete.
  if (!playing || mode == ReleaseMode::loop) return;
  playing = false;
  if (onComplete) onComplete();
}

void FakeSoundPlayer::Record::fail(const QString& error) {
  playing = false;
  if (onError) onError(error);
}

void FakeSoundPlayer::play(const QString& path) {
  if (_record->released) throw std::runtime_error("The player has been released");
  // The armed failure is used up by this call; the path is recorded only when play succeeds.
  if (auto error = std::exchange(_record->failPlay, std::nullopt)) throw std::runtime_error(error->toStdString());
  _record->played << path;
  _record->playing = true;
}

void FakeSoundPlayer::stop() {
  ++_record->stops;
  _record->playing = false;
}

void FakeSoundPlayer::release() {
  _record->released = true;
  _record->playing = false;
  _record->onComplete = nullptr;
  // Handlers are dropped, so a later finish or fail calls nothing.
  _record->onError = nullptr;
}

std::function<std::unique_ptr<SoundPlayer>()> FakeSoundPlayerFactory::function() {
  return [this]() -> std::unique_ptr<SoundPlayer> {
    auto record = std::make_shared<FakeSoundPlayer::Record>();
    // The id equals the player's index in players.
    record->id = static_cast<int>(players.size());
    players.push_back(record);
    return std::make_unique<FakeSoundPlayer>(record);
  };
}

int FakeSoundPlayerFactory::playingCount() const {
  int count = 0;
  for (const auto& p : players) count += p->playing ? 1 : 0;
  return count;
}

}  // namespace tavrello::testing

#pragma once

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace tavrello {

// One audio player: plays one file at a time, once or in a loop. Operations throw
// (std::exception) when the player fails.
class SoundPlayer {
 public:
  enum class ReleaseMode {
    release,  // play once, then free the resources
    loop,     // start again at the end, until stopped
  };

  virtual ~SoundPlayer() = default;

  virtual void setVolume(double volume) = 0;
  virtual void setReleaseMode(ReleaseMode mode) = 0;
  // Starts playing the file at `path`; throws when the file does not exist.
  virtual void play(const QString& path) = 0;
  virtual void stop() = 0;
  // Frees the player; it does nothing afterwards and reports nothing more.
  virtual void release() = 0;
  // The end of a sound played once (a looping sound never ends by itself).
  virtual void setCompletionHandler(std::function<void()> handler) = 0;
  // A failure found while playing (undecodable file, lost output device).
  virtual void setErrorHandler(std::function<void(const QString&)> handler) = 0;

  // Qt Multimedia's audio output: WAV and MP3 decoded by libsndfile on Linux, Qt's media player
  // on Windows.
  static std::unique_ptr<SoundPlayer> createPlatform();
  // Readies what the platform players play through (on Linux the connection to the sound server),
  // so that the first sound does not wait for it. Call on the UI thread, after the first frame.
  static QCoro::Task<void> loadBackend();
};

using SoundPlayerFactory = std::function<std::unique_ptr<SoundPlayer>()>;

// The folder holding the sound effects: "assets/sounds" next to the program, else in the
// installed data folder (share/tavrello beside bin, or the system data folders), else below the
// current working directory (returned even when it does not exist).
QString findSoundsDirectory();
// The same choice from given places: the program's folder, the system data folders, the
// current working directory.
QString findSoundsDirectory(const QString& programDir, const QStringList& dataDirs, const QString& currentDir);

}  // namespace tavrello

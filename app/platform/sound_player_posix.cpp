// Linux: sounds decoded by libsndfile (WAV, MP3) and played through Qt's audio output, which speaks
// to the PulseAudio server (PipeWire's included) from inside Qt Multimedia. No media framework:
// GStreamer's libraries, plugins and registry cost about 7 MB in every process, for a handful of
// short sound effects.
#include "platform/sound_player.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QMediaDevices>
#include <QTimer>

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrello {
namespace {

// A sound effect or a spoken sentence lasts seconds; this bounds what a wrong file can take.
constexpr sf_count_t kMaxSeconds = 600;
// How often the end of a sound is looked for again when the output has not taken all of it yet.
constexpr int kEndCheckMs = 100;
// The output device is kept this long after a sound ends, so that its last buffer plays out.
constexpr int kOutputLingerMs = 1000;
// How long the sound server's notifications about a closed output take to be handled (see
// ExitGuard); measured in milliseconds on an idle machine, with a margin for a busy one.
constexpr auto kCloseSettle = std::chrono::milliseconds(500);

struct Pcm {
  QAudioFormat format;
  QByteArray samples;  // interleaved, signed 16-bit
};

std::runtime_error decodeError(const QString& path, const char* why) {
  return std::runtime_error("Cannot decode " + path.toStdString() + ": " + why);
}

Pcm decode(const QString& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(QFile::encodeName(path).constData(), SFM_READ, &info),
                                                   &sf_close);
  if (!file) throw decodeError(path, sf_strerror(nullptr));
  if (info.channels < 1 || info.channels > 8 || info.samplerate < 1000 || info.samplerate > 384000) {
    throw decodeError(path, "unsupported channel count or sample rate");
  }
  Pcm pcm;
  pcm.format.setSampleRate(info.samplerate);
  pcm.format.setChannelCount(info.channels);
  pcm.format.setSampleFormat(QAudioFormat::Int16);
  const sf_count_t maxFrames = kMaxSeconds * info.samplerate;
  const qsizetype frameBytes = static_cast<qsizetype>(info.channels) * 2;
  // The frame count is an estimate for MP3: read until the decoder has no more.
  if (info.frames > 0 && info.frames <= maxFrames) pcm.samples.reserve(static_cast<qsizetype>(info.frames) * frameBytes);
  constexpr sf_count_t kChunkFrames = 4096;
  std::vector<short> chunk(static_cast<size_t>(kChunkFrames * info.channels));
  sf_count_t frames = 0;
  for (sf_count_t got; (got = sf_readf_short(file.get(), chunk.data(), kChunkFrames)) > 0;) {
    frames += got;
    if (frames > maxFrames) throw decodeError(path, "longer than ten minutes");
    pcm.samples.append(reinterpret_cast<const char*>(chunk.data()), static_cast<qsizetype>(got) * frameBytes);
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) throw decodeError(path, sf_strerror(file.get()));
  if (frames == 0) throw decodeError(path, "no audio in the file");
  return pcm;
}

// Hands the decoded samples to the output, from the start again while looping.
class PcmSource final : public QIODevice {
 public:
  PcmSource(QByteArray samples, bool loop, QObject* parent) : QIODevice(parent), _samples(std::move(samples)), _loop(loop) {
    // Unbuffered: the position is what the output has taken, not what a read-ahead buffer holds.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }

  void setLoop(bool loop) { _loop = loop; }
  // Every sample has been handed over and no loop starts it again.
  bool exhausted() const { return !_loop && _position >= _samples.size(); }

  bool isSequential() const override { return true; }
  bool atEnd() const override { return exhausted(); }
  qint64 bytesAvailable() const override {
    return (_loop ? _samples.size() : _samples.size() - _position) + QIODevice::bytesAvailable();
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    qint64 written = 0;
    while (written < maxSize) {
      if (_position >= _samples.size()) {
        if (!_loop) break;
        _position = 0;
      }
      const qint64 n = std::min<qint64>(maxSize - written, _samples.size() - _position);
      std::memcpy(data + written, _samples.constData() + _position, static_cast<size_t>(n));
      written += n;
      _position += n;
    }
    return written;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  const QByteArray _samples;
  qsizetype _position = 0;
  bool _loop;
};

QString outputErrorText(QAudio::Error error) {
  switch (error) {
    case QAudio::OpenError:
      return QStringLiteral("The audio output could not be opened");
    case QAudio::IOError:
      return QStringLiteral("The audio output stopped taking sound");
    case QAudio::FatalError:
      return QStringLiteral("The audio output failed");
    case QAudio::NoError:
    case QAudio::UnderrunError:
      break;
  }
  return QString();
}

class PcmSoundPlayer;

// Qt's PulseAudio engine (6.4) leaves the sound server at exit, from its static destructor, without
// holding the lock of its own event thread. When that thread is still handling what closing an
// output set off (the server's notifications and the engine's queries), libpulse's state is
// changed under it and the process aborts or crashes on its way out: 10 of 400 exits right after a
// close here, none once the notifications had been waited out. So when the application object
// goes, every output still open is closed and the last close is given time to settle.
class ExitGuard {
 public:
  static void add(PcmSoundPlayer* player) {
    if (!_installed && QCoreApplication::instance()) {
      qAddPostRoutine(&ExitGuard::beforeExit);
      _installed = true;
    }
    _players.push_back(player);
  }
  static void remove(PcmSoundPlayer* player) { std::erase(_players, player); }
  static void closed() { _lastClose = std::chrono::steady_clock::now(); }

 private:
  static void beforeExit();

  static inline std::vector<PcmSoundPlayer*> _players;  // all on the UI thread
  static inline std::optional<std::chrono::steady_clock::time_point> _lastClose;
  static inline bool _installed = false;
};

class PcmSoundPlayer final : public SoundPlayer {
 public:
  PcmSoundPlayer() { ExitGuard::add(this); }
  ~PcmSoundPlayer() override {
    release();
    ExitGuard::remove(this);
  }

  void setVolume(double volume) override {
    _volume = std::clamp(volume, 0.0, 1.0);
    if (_sink) _sink->setVolume(_volume);
  }

  void setReleaseMode(ReleaseMode mode) override {
    _mode = mode;
    if (_source) _source->setLoop(mode == ReleaseMode::loop);
  }

  void play(const QString& path) override {
    if (!_timers) throw std::runtime_error("The player has been released");
    if (!QFileInfo(path).isFile()) throw std::runtime_error(("Sound file not found: " + path).toStdString());
    Pcm pcm = decode(path);
    closeOutput();
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) throw std::runtime_error("No audio output device");
    _durationMs = pcm.samples.size() / pcm.format.bytesPerFrame() * 1000 / pcm.format.sampleRate();
    _sink = new QAudioSink(device, pcm.format);
    _sink->setVolume(_volume);
    _source = new PcmSource(std::move(pcm.samples), _mode == ReleaseMode::loop, _sink);
    const quint64 playing = ++_playing;
    QObject::connect(_sink, &QAudioSink::stateChanged, _sink, [this, playing](QAudio::State state) {
      if (playing != _playing) return;
      if (state == QAudio::IdleState) return checkEnd(playing);
      if (const QString error = stoppedError(); !error.isEmpty()) fail(error);
    });
    _started.start();
    _sink->start(_source);
    if (const QString error = stoppedError(); !error.isEmpty()) {
      closeOutput();
      throw std::runtime_error(error.toStdString());
    }
    // The end is judged by the clock as well as by the output: the output's own idle report comes
    // early (its buffer still plays) or late.
    QTimer::singleShot(std::chrono::milliseconds(_durationMs), _timers.get(), [this, playing]() { checkEnd(playing); });
  }

  void stop() override { closeOutput(); }

  void release() override {
    if (!_timers) return;
    _onComplete = nullptr;
    _onError = nullptr;
    closeOutput();
    _timers.reset();  // no timer of this player fires after it is gone
  }

  void setCompletionHandler(std::function<void()> handler) override { _onComplete = std::move(handler); }
  void setErrorHandler(std::function<void(const QString&)> handler) override { _onError = std::move(handler); }

 private:
  friend class ExitGuard;

  // Why the output stopped, when it stopped on a failure; empty otherwise.
  QString stoppedError() const {
    return _sink->state() == QAudio::StoppedState ? outputErrorText(_sink->error()) : QString();
  }

  void checkEnd(quint64 playing) {
    if (playing != _playing || !_source || _mode == ReleaseMode::loop) return;
    const qint64 elapsed = _started.elapsed();
    if (_source->exhausted() && elapsed >= _durationMs) {
      finish();
    } else if (elapsed > 2 * _durationMs + 5000) {
      fail(QStringLiteral("The audio output stopped taking sound"));
    } else {
      const qint64 remaining = std::max<qint64>(_durationMs - elapsed, kEndCheckMs);
      QTimer::singleShot(std::chrono::milliseconds(remaining), _timers.get(), [this, playing]() { checkEnd(playing); });
    }
  }

  void finish() {
    ++_playing;  // reported once
    // The output lingers until its buffer has played out, unless a new sound or a stop comes first.
    const quint64 lingering = _playing;
    QTimer::singleShot(kOutputLingerMs, _timers.get(), [this, lingering]() {
      if (lingering == _playing) closeOutput();
    });
    if (auto handler = _onComplete) handler();
  }

  void fail(const QString& error) {
    closeOutput();
    if (auto handler = _onError) handler(error);
  }

  void closeOutput() {
    ++_playing;
    if (!_sink) return;
    QObject::disconnect(_sink, nullptr, nullptr, nullptr);
    _sink->stop();
    ExitGuard::closed();
    // Deleted from the event loop, with its source: this may run inside one of its own signals.
    _sink->deleteLater();
    _sink = nullptr;
    _source = nullptr;
  }

  // The context of this player's timers, which outlive neither it nor its release (null once
  // released). Not the output: that is deleted from the event loop, after the player may be gone.
  std::unique_ptr<QObject> _timers = std::make_unique<QObject>();
  QAudioSink* _sink = nullptr;
  PcmSource* _source = nullptr;
  QElapsedTimer _started;
  qint64 _durationMs = 0;
  quint64 _playing = 0;  // bumped by every play, stop and end: a stale report is ignored
  double _volume = 1.0;
  ReleaseMode _mode = ReleaseMode::release;
  std::function<void()> _onComplete;
  std::function<void(const QString&)> _onError;
};

void ExitGuard::beforeExit() {
  for (PcmSoundPlayer* player : _players) player->closeOutput();
  if (_lastClose) std::this_thread::sleep_until(*_lastClose + kCloseSettle);
  _lastClose.reset();
  _installed = false;  // a later application object installs the guard again
}

}  // namespace

std::unique_ptr<SoundPlayer> SoundPlayer::createPlatform() { return std::make_unique<PcmSoundPlayer>(); }

// Connects to the sound server: a few milliseconds, on the UI thread, because Qt's audio engine
// belongs to the thread that first asks for a device and must outlive it.
QCoro::Task<void> SoundPlayer::loadBackend() {
  QMediaDevices::defaultAudioOutput();
  co_return;
}

}  // namespace tavrello

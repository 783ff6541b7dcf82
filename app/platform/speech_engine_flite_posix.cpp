// flite synthesis inside the process, played through Qt Multimedia. Used instead of Qt's own flite
// plugin, which on Qt 6.4 fails every utterance after the first ("Audio streaming error.") and
// then corrupts the heap, and whose stop() crashes. Synthesis runs on the UI thread: a word takes
// milliseconds.
#include "platform/speech_engine.h"

#include "platform/log.h"

#include "platform/sound_player.h"

#include <QDir>
#include <QLibrary>
#include <QTemporaryFile>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(TAVRELLO_HAVE_FLITE)
extern "C" {
#include <flite/flite.h>
}
#endif

namespace tavrello {

#if defined(TAVRELLO_HAVE_FLITE)
namespace {

struct FliteVoice {
  std::shared_ptr<QLibrary> library;  // stays loaded (a QLibrary does not unload when destroyed)
  QString name;
  cst_voice* voice = nullptr;
  float baseF0 = 100.0f;  // the voice's own mean pitch in Hz
};

// The installed voices, best sounding first. Registered once per process and never released:
// flite keeps them in global state that does not survive a second registration.
const std::vector<FliteVoice>& installedVoices() {
  static const std::vector<FliteVoice> voices = []() {
    flite_init();
    std::vector<FliteVoice> found;
    for (const char* name : {"slt", "rms", "awb", "kal16", "kal"}) {
      const QString id = QString::fromLatin1(name);
      auto library = std::make_shared<QLibrary>(QStringLiteral("flite_cmu_us_") + id, 1);
      using Register = cst_voice* (*)(const char*);
      auto registerVoice = reinterpret_cast<Register>(library->resolve(("register_cmu_us_" + id).toLatin1().constData()));
      if (!registerVoice) continue;
      cst_voice* voice = registerVoice(nullptr);
      if (!voice) continue;
      found.push_back({library, id, voice, get_param_float(voice->features, "int_f0_target_mean", 100.0f)});
    }
    return found;
  }();
  return voices;
}

class FliteSpeechEngine final : public SpeechEngine {
 public:
  FliteSpeechEngine() {
    if (installedVoices().empty()) throw std::runtime_error("No flite voice is installed");
    _voice = &installedVoices().front();
  }

  ~FliteSpeechEngine() override {
    _onComplete = nullptr;
    releaseOutput();
  }

  QCoro::Task<QVariantList> voices() override {
    QVariantList result;
    for (const FliteVoice& voice : installedVoices()) {
      result.append(QVariantMap{{QStringLiteral("name"), voice.name}, {QStringLiteral("locale"), QStringLiteral("en-US")}});
    }
    co_return result;
  }

  QCoro::Task<void> selectVoice(QString name, QString /*locale: every flite voice here is en-US*/) override {
    for (const FliteVoice& voice : installedVoices()) {
      if (voice.name == name) {
        _voice = &voice;
        co_return;
      }
    }
    TLOG(lcSpeech, QStringLiteral("Voice not installed, keeping the current voice: ") + name);
  }

  QCoro::Task<void> setSpeechRate(double rate) override {
    // 0.5 is the voice's own pace; every 0.5 up doubles the speed, every 0.5 down halves it.
    _durationStretch = static_cast<float>(std::pow(2.0, (0.5 - std::clamp(rate, 0.0, 1.0)) * 2.0));
    co_return;
  }

  QCoro::Task<void> setPitch(double pitch) override {
    _pitchFactor = static_cast<float>(std::clamp(pitch, 0.5, 2.0));
    co_return;
  }

  QCoro::Task<void> speak(QString text) override {
    ++_utterance;
    releaseOutput();
    feat_set_float(_voice->voice->features, "duration_stretch", _durationStretch);
    feat_set_float(_voice->voice->features, "int_f0_target_mean", _voice->baseF0 * _pitchFactor);
    // Synthesis of a word or a sentence takes milliseconds; playback is what takes time.
    cst_wave* wave = flite_text_to_wave(text.toUtf8().constData(), _voice->voice);
    if (!wave || wave->num_samples <= 0 || wave->num_channels <= 0) {
      if (wave) delete_wave(wave);
      throw std::runtime_error("Speech synthesis failed");
    }
    const QByteArray riff = toRiff(*wave);
    delete_wave(wave);

    // Played as a file by the same player as the sound effects: Qt 6.4's PulseAudio sink
    // reports the end of pushed audio far too early or far too late.
    _file = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/tavrello-speech-XXXXXX.wav"));
    if (!_file->open() || _file->write(riff) != riff.size() || !_file->flush()) {
      _file.reset();
      throw std::runtime_error("Could not write the synthesised speech");
    }
    if (!_player) {
      _player = SoundPlayer::createPlatform();
      _player->setVolume(1.0);
      _player->setReleaseMode(SoundPlayer::ReleaseMode::release);
    }
    const quint64 utterance = _utterance;
    _player->setCompletionHandler([this, utterance]() { finish(utterance, QString()); });
    _player->setErrorHandler([this, utterance](const QString& error) { finish(utterance, error); });
    _player->play(_file->fileName());
    co_return;
  }

  QCoro::Task<void> stop() override {
    ++_utterance;
    releaseOutput();
    co_return;
  }

  void setCompletionHandler(std::function<void()> handler) override { _onComplete = std::move(handler); }

 private:
  // 16-bit PCM in a RIFF/WAVE container.
  static QByteArray toRiff(const cst_wave& wave) {
    const quint32 dataBytes = static_cast<quint32>(wave.num_samples) * static_cast<quint32>(wave.num_channels) * 2u;
    QByteArray out;
    out.reserve(static_cast<qsizetype>(44 + dataBytes));
    auto u32 = [&out](quint32 v) { for (int i = 0; i < 4; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    auto u16 = [&out](quint16 v) { out.append(static_cast<char>(v & 0xFF)); out.append(static_cast<char>(v >> 8)); };
    const quint16 channels = static_cast<quint16>(wave.num_channels);
    const quint32 rate = static_cast<quint32>(wave.sample_rate);
    out.append("RIFF", 4);
    u32(36 + dataBytes);
    out.append("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(channels);
    u32(rate);
    u32(rate * channels * 2u);
    u16(static_cast<quint16>(channels * 2u));
    u16(16);
    out.append("data", 4);
    u32(dataBytes);
    out.append(reinterpret_cast<const char*>(wave.samples), static_cast<qsizetype>(dataBytes));
    return out;
  }

  void finish(quint64 utterance, const QString& error) {
    if (utterance != _utterance) return;
    if (!error.isEmpty()) TLOG(lcSpeech, QStringLiteral("Speech engine error: ") + error);
    ++_utterance;
    // Reported from the event loop, not inside the player's own signal: the handler may start
    // the next text at once, which replaces this player.
    QMetaObject::invokeMethod(
        _guard.get(),
        [this]() {
          releaseOutput();
          if (_onComplete) _onComplete();
        },
        Qt::QueuedConnection);
  }

  void releaseOutput() {
    if (_player) _player->stop();
    _file.reset();
  }

  const FliteVoice* _voice = nullptr;
  float _durationStretch = 1.0f;
  float _pitchFactor = 1.0f;
  quint64 _utterance = 0;  // bumped by every speak, stop and end: a stale report is ignored
  std::function<void()> _onComplete;
  std::unique_ptr<QObject> _guard = std::make_unique<QObject>();
  std::unique_ptr<SoundPlayer> _player;
  std::unique_ptr<QTemporaryFile> _file;
};

}  // namespace

std::unique_ptr<SpeechEngine> createFliteSpeechEngine() { return std::make_unique<FliteSpeechEngine>(); }

#else

std::unique_ptr<SpeechEngine> createFliteSpeechEngine() { return nullptr; }

#endif

}  // namespace tavrello

#include "platform/speech_engine.h"

#include "platform/log.h"

#include <QLocale>
#include <QPointer>
#include <QTextToSpeech>
#include <QVoice>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace tavrello {
namespace {

// Application scale (0..1, 0.5 normal) to Qt's (-1..1, 0 normal).
double toEngineRate(double rate) { return std::clamp(rate * 2.0 - 1.0, -1.0, 1.0); }

// Application scale (0.5..2, 1 normal) to Qt's (-1..1, 0 normal): an octave down is -1, up is +1.
double toEnginePitch(double pitch) {
  const double engine = pitch < 1.0 ? (pitch - 1.0) * 2.0 : pitch - 1.0;
  return std::clamp(engine, -1.0, 1.0);
}

// Qt's engine to use, or empty for the platform default. Qt's own flite plugin is never used
// (see speech_engine_flite_posix.cpp).
QString chooseQtEngineName() {
  const QStringList available = QTextToSpeech::availableEngines();
  const QString wanted = qEnvironmentVariable("TAVRELLO_SPEECH_ENGINE");
  if (!wanted.isEmpty() && wanted != QLatin1String("flite") && available.contains(wanted)) return wanted;
#if defined(Q_OS_LINUX)
  if (available.contains(QStringLiteral("speechd"))) return QStringLiteral("speechd");
  throw std::runtime_error("No usable text-to-speech engine is installed");
#else
  return QString();
#endif
}

class QtSpeechEngine final : public SpeechEngine {
 public:
  QtSpeechEngine() {
    const QString name = chooseQtEngineName();
    _tts = name.isEmpty() ? new QTextToSpeech() : new QTextToSpeech(name);
    if (_tts->state() == QTextToSpeech::Error) {
      const QString error = _tts->errorString();
      delete _tts;
      throw std::runtime_error(
          (error.isEmpty() ? QStringLiteral("No text-to-speech engine is available") : error).toStdString());
    }
    QObject::connect(_tts, &QTextToSpeech::stateChanged, _tts,
                     [this](QTextToSpeech::State state) { onStateChanged(state); });
  }

  ~QtSpeechEngine() override {
    _onComplete = nullptr;
    QObject::disconnect(_tts, nullptr, nullptr, nullptr);
    _tts->stop();
    _tts->deleteLater();
  }

  QCoro::Task<QVariantList> voices() override {
    // Qt lists the voices of the current locale only: walk every locale, then go back.
    QVariantList result;
    const QLocale current = _tts->locale();
    const QVoice currentVoice = _tts->voice();
    for (const QLocale& locale : _tts->availableLocales()) {
      _tts->setLocale(locale);
      for (const QVoice& voice : _tts->availableVoices()) {
        result.append(QVariantMap{{QStringLiteral("name"), voice.name()},
                                  {QStringLiteral("locale"), voice.locale().bcp47Name()}});
      }
    }
    _tts->setLocale(current);
    _tts->setVoice(currentVoice);
    co_return result;
  }

  QCoro::Task<void> selectVoice(QString name, QString locale) override {
    const QLocale wanted(locale);
    const QList<QLocale> locales = _tts->availableLocales();
    // The wanted locale first, then the others: a voice may be installed for another language.
    QList<QLocale> order;
    if (locales.contains(wanted)) order.append(wanted);
    for (const QLocale& l : locales) {
      if (l != wanted) order.append(l);
    }
    const QLocale previous = _tts->locale();
    for (const QLocale& l : order) {
      _tts->setLocale(l);
      for (const QVoice& voice : _tts->availableVoices()) {
        if (voice.name() == name) {
          _tts->setVoice(voice);
          co_return;
        }
      }
    }
    _tts->setLocale(previous);
    TLOG(lcSpeech, QStringLiteral("Voice not installed, keeping the current voice: ") + name);
  }

  QCoro::Task<void> setSpeechRate(double rate) override {
    _tts->setRate(toEngineRate(rate));
    co_return;
  }

  QCoro::Task<void> setPitch(double pitch) override {
    _tts->setPitch(toEnginePitch(pitch));
    co_return;
  }

  QCoro::Task<void> speak(QString text) override {
    // The engine's states tell the end of an utterance; a "ready" that follows a stopped text
    // before this one started must not count, so only a ready after speaking does.
    _active = true;
    _sawSpeaking = false;
    _tts->say(text);
    co_return;
  }

  QCoro::Task<void> stop() override {
    _active = false;
    _tts->stop();
    co_return;
  }

  void setCompletionHandler(std::function<void()> handler) override { _onComplete = std::move(handler); }

 private:
  void onStateChanged(QTextToSpeech::State state) {
    if (!_active) return;
    if (state == QTextToSpeech::Speaking) {
      _sawSpeaking = true;
    } else if (state == QTextToSpeech::Error) {
      TLOG(lcSpeech, QStringLiteral("Speech engine error: ") + _tts->errorString());
      finish();
    } else if (state == QTextToSpeech::Ready && _sawSpeaking) {
      finish();
    }
  }

  void finish() {
    _active = false;
    _sawSpeaking = false;
    // Reported from the event loop, not from inside the engine's own signal: the handler may
    // hand over the next text at once.
    QMetaObject::invokeMethod(
        _guard.get(), [this]() { if (_onComplete) _onComplete(); }, Qt::QueuedConnection);
  }

  QTextToSpeech* _tts = nullptr;
  std::unique_ptr<QObject> _guard = std::make_unique<QObject>();  // drops reports after destruction
  std::function<void()> _onComplete;
  bool _active = false;
  bool _sawSpeaking = false;
};

}  // namespace

#if !defined(Q_OS_WIN)
// flite inside the process (speech_engine_flite_posix.cpp); empty when built without flite.
std::unique_ptr<SpeechEngine> createFliteSpeechEngine();
#endif

std::unique_ptr<SpeechEngine> SpeechEngine::createPlatform() {
#if !defined(Q_OS_WIN)
  const QString wanted = qEnvironmentVariable("TAVRELLO_SPEECH_ENGINE");
  if (wanted.isEmpty() || wanted == QLatin1String("flite")) {
    if (auto engine = createFliteSpeechEngine()) return engine;
  }
#endif
  return std::make_unique<QtSpeechEngine>();
}

}  // namespace tavrello

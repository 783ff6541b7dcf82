/*
 * Speaks text through a platform SpeechEngine, one utterance at a time from a queue. init must run
 * first: it creates the engine, selects a voice (the saved one, else one whose name looks English,
 * else the first), sets rate and pitch and installs the completion handler. Only a successful init
 * makes the service ready. speak queues text, and _processQueue takes the next item whenever
 * nothing is being spoken; the completion handler, the watchdog timer or a failed utterance move
 * the queue on. stop empties the queue, and updateSettings reapplies rate, pitch and voice from
 * the stored settings.
 */
#include "core/services/tts_service.h"

#include "platform/log.h"
#include "platform/speech_engine.h"

#include <QVariant>

#include <exception>

namespace tavrello {
namespace {

// The locale passed with every voice selection, whatever voice name is chosen.
const QString kLocale = QStringLiteral("en-US");

void print(const QString& line) { TLOG(lcSpeech, line); }

QString errorText(const std::exception& error) { return QString::fromStdString(error.what()); }

// Lists and maps written the way the debug console has always shown them: [{name: x, locale: y}].
QString listText(const QVariant& value) {
  // Recursive, so nested lists and maps print the same way at any depth; an invalid variant prints
  // "null", and any other value prints its toString.
  if (value.typeId() == QMetaType::QVariantList) {
    QStringList parts;
    for (const QVariant& item : value.toList()) parts << listText(item);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
  }
  if (value.typeId() == QMetaType::QVariantMap) {
    QStringList parts;
    const QVariantMap map = value.toMap();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) parts << it.key() + QStringLiteral(": ") + listText(it.value());
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
  }
  if (!value.isValid()) return QStringLiteral("null");
  return value.toString();
}

QString listText(const QStringList& names) { return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']'); }

// A voice that is not a map, or a map without "name", gives an empty name.
QString nameOf(const QVariant& voice) {
  if (voice.typeId() != QMetaType::QVariantMap) return QString();
  return voice.toMap().value(QStringLiteral("name")).toString();
}

// The first voice whose name says English; failing that the first voice.
QString chooseVoice(const QVariantList& voices) {
  // Matching is case-insensitive but returns the name in its original case: for voices "Voice A"
  // and "English Female" the result is "English Female".
  for (const QVariant& voice : voices) {
    const QString name = nameOf(voice).toLower();
    if (name.contains(QLatin1String("english")) || name.contains(QLatin1String("en-us")) ||
        name.contains(QLatin1String("en-gb"))) {
      return nameOf(voice);
    }
  }
  // An empty list gives an empty name, and init then selects no voice.
  if (!voices.isEmpty()) return nameOf(voices.first());
  return QString();
}

}  // namespace

// Built on first call with the settings singleton and the platform engine factory, and never
// freed.
TTSService& TTSService::instance() {
  static TTSService* service = new TTSService(SettingsService::instance(), &SpeechEngine::createPlatform);
  return *service;
}

TTSService::TTSService(SettingsService& settings, EngineFactory createEngine, Clock& clock)
    : _settings(settings), _createEngine(std::move(createEngine)), _clock(clock) {}

// Cancelling the watchdog keeps onWatchdog from firing on a destroyed service.
TTSService::~TTSService() { _watchdog.cancel(); }

// Example: a 40-character text gets 10000 + 250 × 40 = 20000 ms. The product is computed in 64
// bits.
Milliseconds TTSService::watchdogFor(const QString& text) {
  // Generous even at the slowest rate: ten seconds plus a quarter second per character.
  return Milliseconds(10000 + 250 * static_cast<qint64>(text.size()));
}

QCoro::Task<void> TTSService::init() {
  // The two flags make init run once. A call made while init is running returns at once and does
  // not wait for it.
  if (_isInitialized || _isInitializing) {
    print(QStringLiteral("TTS already initialized or initializing, skipping..."));
    co_return;
  }
  _isInitializing = true;
  bool failed = false;
  QString failure;
  try {
    print(QStringLiteral("Initializing TTS service..."));
    _engine = _createEngine();
    print(QStringLiteral("Configuring TTS for Windows..."));

    const QVariantList voices = co_await _engine->voices();
    print(QStringLiteral("Available Windows voices: ") + listText(voices));

    const QString saved = _settings.generalSettings().ttsVoice;
    print(QStringLiteral("Saved voice preference: ") + saved);
    // A saved voice is selected as it is, without checking it against the list.
    if (!saved.isEmpty()) {
      print(QStringLiteral("Using saved voice: ") + saved);
      co_await _engine->selectVoice(saved, kLocale);
    } else {
      const QString chosen = chooseVoice(voices);
      if (!chosen.isEmpty()) {
        print(QStringLiteral("First run - setting voice to: ") + chosen);
        co_await _engine->selectVoice(chosen, kLocale);
        // Calls back into updateSettings, which finds init still running and does nothing.
        // (Built outside the co_await: g++ 12 may destroy temporaries of a co_await expression twice.)
        GeneralSettings withVoice = _settings.generalSettings().copyWith({.ttsVoice = chosen});
        co_await _settings.updateGeneralSettings(std::move(withVoice));
      }
    }

    // These fixed initial values are replaced by the stored rate and pitch in updateSettings.
    co_await _engine->setSpeechRate(0.5);
    co_await _engine->setPitch(1.0);
    _engine->setCompletionHandler([this]() { onUtteranceFinished(); });
    _isReady = true;
    print(QStringLiteral("TTS initialized successfully on windows"));
  } catch (const std::exception& error) {
    failed = true;
    failure = errorText(error);
  }
  if (failed) {
    print(QStringLiteral("Error initializing TTS: ") + failure);
    _isReady = false;
  }
  // _isInitialized is set even after a failure, so init is not retried; _isReady then stays false
  // and speak drops text.
  _isInitialized = true;
  _isInitializing = false;
}

void TTSService::speak(const QString& text) {
  // While speech is off or the engine is not ready, text is dropped, not queued.
  if (!_settings.generalSettings().textToSpeech || !_isReady) return;
  _queue.push_back(text);
  // Not awaited: the task runs to its first suspension, and the queue later moves on from the
  // completion handler.
  _processQueue();
}

QCoro::Task<void> TTSService::_processQueue() {
  // Only one utterance runs at a time; text added while speaking waits in the queue.
  if (_isSpeaking || _queue.empty() || !_engine) co_return;
  _isSpeaking = true;
  const QString text = _queue.front();
  _queue.pop_front();
  _watchdog.cancel();
  // The watchdog restarts for each utterance and is sized to its text.
  _watchdog = _clock.singleShot(watchdogFor(text), this, [this]() { onWatchdog(); });
  bool failed = false;
  QString failure;
  try {
    co_await _engine->speak(text);
  } catch (const std::exception& error) {
    failed = true;
    failure = errorText(error);
  }
  // A failed utterance moves on to the next item at once instead of waiting for the watchdog.
  if (failed) {
    print(QStringLiteral("Error speaking text: ") + failure);
    _watchdog.cancel();
    _isSpeaking = false;
    _processQueue();
  }
}

// Runs from the engine's completion handler set in init.
void TTSService::onUtteranceFinished() {
  _watchdog.cancel();
  _isSpeaking = false;
  _processQueue();
}

void TTSService::onWatchdog() {
  // The utterance has already ended or was stopped, so there is nothing to abandon.
  if (!_isSpeaking) return;
  print(QStringLiteral("TTS utterance did not finish in time, moving on"));
  // Stopping first keeps a late end report of the abandoned text from ending the next one.
  [](TTSService* self) -> QCoro::Task<void> {
    try {
      if (self->_engine) co_await self->_engine->stop();
    } catch (const std::exception& error) {
      print(QStringLiteral("Error stopping TTS: ") + errorText(error));
    }
    self->_isSpeaking = false;
    self->_processQueue();
  }(this);
}

// The queue is cleared first so nothing follows the stopped utterance, and the flags are reset
// even if the engine stop fails.
QCoro::Task<void> TTSService::stop() {
  _queue.clear();
  _isSpeaking = false;
  _watchdog.cancel();
  if (!_engine) co_return;
  bool failed = false;
  QString failure;
  try {
    co_await _engine->stop();
  } catch (const std::exception& error) {
    failed = true;
    failure = errorText(error);
  }
  if (failed) print(QStringLiteral("Error stopping TTS: ") + failure);
}

QCoro::Task<void> TTSService::updateSettings() {
  // Runs init first when needed; a failed init leaves _isReady false, and the update ends there.
  if (!_isInitialized) co_await init();
  if (!_isReady || !_engine) co_return;
  bool failed = false;
  QString failure;
  try {
    const GeneralSettings settings = _settings.generalSettings();
    print(QStringLiteral("Updating TTS settings..."));
    co_await _engine->setSpeechRate(settings.ttsRate);
    co_await _engine->setPitch(settings.ttsPitch);
    // An empty voice setting keeps the current voice.
    if (!settings.ttsVoice.isEmpty()) {
      print(QStringLiteral("Setting voice to: ") + settings.ttsVoice);
      print(QStringLiteral("Setting Windows voice to: ") + settings.ttsVoice);
      co_await _engine->selectVoice(settings.ttsVoice, kLocale);
    }
    print(QStringLiteral("TTS settings updated successfully"));
  } catch (const std::exception& error) {
    failed = true;
    failure = errorText(error);
  }
  if (failed) print(QStringLiteral("Error updating TTS settings: ") + failure);
}

QCoro::Task<QStringList> TTSService::getAvailableVoices() {
  // Returns an empty list before a successful init and on any engine error; voices without a name
  // are skipped.
  if (!_isInitialized || !_isReady || !_engine) co_return QStringList();
  QStringList names;
  bool failed = false;
  QString failure;
  try {
    print(QStringLiteral("Getting available TTS voices..."));
    const QVariantList voices = co_await _engine->voices();
    print(QStringLiteral("Raw Windows voices data: ") + listText(voices));
    for (const QVariant& voice : voices) {
      const QString name = nameOf(voice);
      if (!name.isEmpty()) names << name;
    }
    print(QStringLiteral("Processed Windows voices: ") + listText(names));
  } catch (const std::exception& error) {
    failed = true;
    failure = errorText(error);
  }
  if (failed) {
    print(QStringLiteral("Error getting available voices: ") + failure);
    co_return QStringList();
  }
  co_return names;
}

}  // namespace tavrello

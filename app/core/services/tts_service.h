#pragma once

#include "core/services/settings_service.h"
#include "platform/clock.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <memory>

namespace tavrello {

class SpeechEngine;

// Reads incoming words aloud, one utterance after another, with the voice, rate and pitch of the
// general settings. Initialised once; a failed initialisation leaves speech off for the process.
class TTSService final : public QObject, public SpeechSettingsListener {
 public:
  using EngineFactory = std::function<std::unique_ptr<SpeechEngine>()>;

  static TTSService& instance();
  TTSService(SettingsService& settings, EngineFactory createEngine, Clock& clock = Clock::instance());
  ~TTSService() override;

  QCoro::Task<void> init();
  // Queues the text when speech is on and the engine is ready; otherwise drops it.
  void speak(const QString& text);
  QCoro::Task<void> stop();
  QCoro::Task<void> updateSettings() override;
  QCoro::Task<QStringList> getAvailableVoices();
  bool isReady() const { return _isReady; }

  // Internal state, public for tests.
  bool _isInitializing = false;
  bool _isInitialized = false;
  bool _isSpeaking = false;
  std::deque<QString> _queue;
  QCoro::Task<void> _processQueue();

  // An utterance whose end is never reported (an engine without an audio device) is given up
  // after this long, so that the queue moves on.
  static Milliseconds watchdogFor(const QString& text);

 private:
  void onUtteranceFinished();
  void onWatchdog();

  SettingsService& _settings;
  EngineFactory _createEngine;
  Clock& _clock;
  std::unique_ptr<SpeechEngine> _engine;
  bool _isReady = false;
  TimerHandle _watchdog;
};

}  // namespace tavrello

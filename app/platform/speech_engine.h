#pragma once

#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace tavrello {

// A text-to-speech engine. Every operation may throw (std::exception) when the engine fails.
//
// Scales are the application's, not the engine's: the rate runs from 0 to 1 with 0.5 as the
// normal pace, the pitch from 0.5 to 2 with 1 as the normal voice.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // The installed voices, each a QVariantMap with "name" and "locale" (BCP 47, e.g. "en-US").
  virtual QCoro::Task<QVariantList> voices() = 0;
  // Selects a voice by name; an unknown name keeps the voice in use.
  virtual QCoro::Task<void> selectVoice(QString name, QString locale) = 0;
  virtual QCoro::Task<void> setSpeechRate(double rate) = 0;
  virtual QCoro::Task<void> setPitch(double pitch) = 0;
  // Hands a text over and returns; the end of the utterance is reported through the completion
  // handler, exactly once per text, unless stop() cut it short.
  virtual QCoro::Task<void> speak(QString text) = 0;
  virtual QCoro::Task<void> stop() = 0;
  virtual void setCompletionHandler(std::function<void()> handler) = 0;

  // The platform's engine: Qt's default (SAPI/WinRT) on Windows; elsewhere flite inside the
  // process, or the Qt engine named in TAVRELLO_SPEECH_ENGINE (e.g. "speechd"), falling back to
  // speech-dispatcher when flite is missing.
  // Throws std::runtime_error when no engine can be used.
  static std::unique_ptr<SpeechEngine> createPlatform();
};

}  // namespace tavrello

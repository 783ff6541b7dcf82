#pragma once

#include "platform/clock.h"
#include "platform/speech_engine.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace tavrello::testing {

// A speech engine that records what it is told. An utterance ends when the test calls
// finishUtterance(), or by itself after `utteranceDuration` on the process clock when one is set.
class FakeSpeechEngine final : public SpeechEngine {
 public:
  struct VoiceChoice {
    QString name;
    QString locale;
    bool operator==(const VoiceChoice&) const = default;
  };

  // Everything the engine saw; outlives the engine (the service owns the engine itself).
  struct Record {
    QVariantList voices;
    std::vector<VoiceChoice> selectedVoices;
    std::vector<double> rates;
    std::vector<double> pitches;
    QStringList spoken;           // texts handed over, in order
    std::optional<QString> current;  // the text being spoken
    int stops = 0;
    int overlaps = 0;             // texts handed over while another was still being spoken
    // Failure switches: the next call of that kind throws this text.
    std::optional<QString> failVoices;
    std::optional<QString> failSpeak;
    std::optional<Milliseconds> utteranceDuration;
  };

  explicit FakeSpeechEngine(std::shared_ptr<Record> record);
  ~FakeSpeechEngine() override;

  QCoro::Task<QVariantList> voices() override;
  QCoro::Task<void> selectVoice(QString name, QString locale) override;
  QCoro::Task<void> setSpeechRate(double rate) override;
  QCoro::Task<void> setPitch(double pitch) override;
  QCoro::Task<void> speak(QString text) override;
  QCoro::Task<void> stop() override;
  void setCompletionHandler(std::function<void()> handler) override { _onComplete = std::move(handler); }

  // Reports the end of the current utterance (nothing when none is being spoken).
  void finishUtterance();

  static QVariantMap voice(const QString& name, const QString& locale = QStringLiteral("en-US"));

 private:
  std::shared_ptr<Record> _record;
  std::function<void()> _onComplete;
  TimerHandle _timer;
  std::unique_ptr<QObject> _guard = std::make_unique<QObject>();
};

// Makes engines for a service under test: counts them, hands each the shared record, keeps the
// last one reachable, or throws instead when `failCreate` is set.
class FakeSpeechEngineFactory {
 public:
  std::shared_ptr<FakeSpeechEngine::Record> record = std::make_shared<FakeSpeechEngine::Record>();
  std::optional<QString> failCreate;
  int created = 0;
  FakeSpeechEngine* engine = nullptr;

  // The function to hand to the service; the factory must outlive it.
  std::function<std::unique_ptr<SpeechEngine>()> function();
};

}  // namespace tavrello::testing

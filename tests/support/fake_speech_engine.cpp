/*
 * Implements a speech engine that records every call into a shared Record. An utterance ends only
 * when the test calls finishUtterance or, when utteranceDuration is set, when a single-shot timer
 * on the application Clock fires. The factory gives each engine the same record and remembers the
 * last one made, so tests can arm voices and failures before init and inspect the record
 * afterwards. Armed failures are one-shot: each is cleared as it throws.
 */
#include "fake_speech_engine.h"

#include <stdexcept>
#include <utility>

namespace tavrello::testing {

FakeSpeechEngine::FakeSpeechEngine(std::shared_ptr<Record> record) : _record(std::move(record)) {}

// Cancels the timer, whose callback captures this engine, before the engine goes away.
FakeSpeechEngine::~FakeSpeechEngine() { _timer.cancel(); }

QVariantMap FakeSpeechEngine::voice(const QString& name, const QString& locale) {
  return QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("locale"), locale}};
}

QCoro::Task<QVariantList> FakeSpeechEngine::voices() {
  if (auto error = std::exchange(_record->failVoices, std::nullopt)) throw std::runtime_error(error->toStdString());
  // A copy: QCoro's co_return moves from a non-const lvalue, which would empty the record.
  const QVariantList voices = _record->voices;
  co_return voices;
}

QCoro::Task<void> FakeSpeechEngine::selectVoice(QString name, QString locale) {
  _record->selectedVoices.push_back({name, locale});
  co_return;
}

QCoro::Task<void> FakeSpeechEngine::setSpeechRate(double rate) {
  _record->rates.push_back(rate);
  co_return;
}

QCoro::Task<void> FakeSpeechEngine::setPitch(double pitch) {
  _record->pitches.push_back(pitch);
  co_return;
}

QCoro::Task<void> FakeSpeechEngine::speak(QString text) {
  if (auto error = std::exchange(_record->failSpeak, std::nullopt)) throw std::runtime_error(error->toStdString());
  // Speaking while an earlier text has not ended counts as an overlap.
  if (_record->current) ++_record->overlaps;
  _record->spoken << text;
  _record->current = text;
  if (_record->utteranceDuration) {
    // Any earlier timer is cancelled, so only the newest text ends by itself.
    _timer.cancel();
    _timer = Clock::instance().singleShot(*_record->utteranceDuration, _guard.get(), [this]() { finishUtterance(); });
  }
  co_return;
}

QCoro::Task<void> FakeSpeechEngine::stop() {
  ++_record->stops;
  _timer.cancel();
  _record->current.reset();  // a stopped text reports no end
  co_return;
}

void FakeSpeechEngine::finishUtterance() {
  // A text that already ended or was stopped reports no second completion.
  if (!_record->current) return;
  _record->current.reset();
  if (_onComplete) _onComplete();
}

std::function<std::unique_ptr<SpeechEngine>()> FakeSpeechEngineFactory::function() {
  return [this]() -> std::unique_ptr<SpeechEngine> {
    // Counted even when creation then fails.
    ++created;
    if (failCreate) throw std::runtime_error(failCreate->toStdString());
    auto made = std::make_unique<FakeSpeechEngine>(record);
    engine = made.get();
    return made;
  };
}

}  // namespace tavrello::testing

/*
 * Turns the words on screen into animation. buildWordSpecs gives each word its look, speed,
 * duration and an identity; WordTimeline keeps one start time per identity across rebuilds;
 * wordFrameAt maps a clock's progress to height, fade and scale. TypingPulse is a triangle wave
 * for the peer's avatar that settles back linearly when typing stops. FrameTicker emits tick every
 * 16 ms on the injected clock so drawing code can re-read these values each frame.
 */
#include "core/chat/word_timeline.h"

#include "core/util/animation_curves.h"
#include "core/util/emoji.h"
#include "platform/log.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace tavrello::chat {

// Speed 0 gives the longest configured duration and speed 1 gives 1000 ms; in between the drop
// follows 1 − (1 − s)², so most of it comes at low speeds: at s = 0.5 three quarters of the span
// is already gone.
int wordDurationMs(double speed) {
  const double longest = AnimationSettings::getMaxAnimationDurationInMilliseconds();
  const double rest = 1.0 - speed;
  return static_cast<int>(std::lround(longest - (1.0 - rest * rest) * (longest - 1000.0)));
}

double calculateAnimationSpeed(const QString& word, double baseSpeed, bool logLines) {
  const qsizetype n = word.size();
  // Words of up to 15 code units keep the base speed. Example: 57 units at base 0.4 gives 0.4 × (1
  // − 42/85) ≈ 0.2024; from 100 units on the speed is 0, which wordDurationMs turns into the
  // longest duration.
  if (n <= 15) return baseSpeed;
  const double speed = baseSpeed * (1.0 - (static_cast<double>(std::min<qsizetype>(n, 100)) - 15.0) / 85.0);
  if (logLines) {
    TLOG_DEBUG(lcChat, QStringLiteral("baseSpeed: ") + QString::number(baseSpeed) + QStringLiteral(", calculated speed: ") +
               QString::number(speed));
  }
  return speed;
}

WordFrame wordFrameAt(double t) {
  // Height rises from 3% to 80% of the window while scale shrinks from 1 to 0.3, both on the same
  // in-out curve; fade goes from 1 to 0 on an ease-in curve, so a word stays mostly opaque early
  // and fades late.
  t = std::clamp(t, 0.0, 1.0);
  const double inOut = curves::easeInOut.transform(t);
  return WordFrame{lerp(0.03, 0.8, inOut), lerp(1.0, 0.0, curves::easeIn.transform(t)), lerp(1.0, 0.3, inOut)};
}

double wordBottomOffset(double windowHeight, const WordFrame& frame) { return windowHeight * frame.height + 40.0; }

std::vector<WordSpec> buildWordSpecs(const QStringList& outgoing, const QStringList& incoming,
                                     const ChatSettings& settings, DisplayVariant variant) {
  const bool conversation = variant == DisplayVariant::conversation;
  std::vector<WordSpec> specs;
  specs.reserve(static_cast<size_t>(outgoing.size() + incoming.size()));
  const auto add = [&](const QStringList& words, bool out) {
    // The counts live in one call of add, so the two directions number their repeats separately:
    // the second "ok" sent becomes out_ok_2, the first "ok" received in_ok_1.
    std::map<QString, int> counts;
    for (const QString& word : words) {
      const int count = ++counts[word];
      if (conversation) TLOG_DEBUG(lcChat, QStringLiteral("text length: ") + QString::number(word.size()));
      // Enlarged emoji triple both the font size and the outline width.
      const double factor = isEnlargedEmoji(word) ? 3.0 : 1.0;
      WordSpec shown;
      shown.identity = (out ? QStringLiteral("out_") : QStringLiteral("in_")) + word + u'_' + QString::number(count);
      shown.word = word;
      shown.outgoing = out;
      shown.fontSize = settings.fontSize * factor;
      shown.fontFamily = settings.fontFamily;
      shown.color = QColor::fromRgba(out ? settings.outgoingColor : settings.incomingColor);
      shown.isOutlined = settings.isOutlined;
      shown.outlineSize = settings.outlineSize * factor;
      // With bold on, the outline takes the fill colour, so it thickens the glyphs instead of
      // drawing a contrasting edge.
      shown.outlineColor = settings.isBold ? shown.color : QColor::fromRgba(settings.outlineColor);
      // In the conversation outgoing words are fixed at half opacity whatever the setting; the
      // demo uses the setting for both directions.
      shown.opacity = (out && conversation) ? 0.5 : settings.wordOpacity;
      shown.speed = calculateAnimationSpeed(word, settings.animationSpeed, conversation);
      shown.durationMs = wordDurationMs(shown.speed);
      specs.push_back(std::move(shown));
    }
  };
  add(outgoing, true);
  add(incoming, false);
  return specs;
}

// The map is rebuilt from scratch on each call, so an identity absent from specs loses its clock,
// and if it comes back later it starts again at nowMs.
void WordTimeline::update(const std::vector<WordSpec>& specs, qint64 nowMs) {
  QHash<QString, WordClock> next;
  next.reserve(static_cast<qsizetype>(specs.size()));
  for (const WordSpec& shown : specs) {
    const auto kept = _clocks.constFind(shown.identity);
    if (kept != _clocks.constEnd()) {
      // The clock is the identity's, but the duration belongs to the word now holding it.
      next.insert(shown.identity, WordClock{kept->startMs, shown.durationMs});
    } else {
      next.insert(shown.identity, WordClock{nowMs, shown.durationMs});
    }
  }
  _clocks = std::move(next);
}

double WordTimeline::progress(const QString& identity, qint64 nowMs) const {
  const auto it = _clocks.constFind(identity);
  if (it == _clocks.constEnd()) return 0.0;
  // A zero or negative duration counts as finished instead of dividing by zero.
  if (it->durationMs <= 0) return 1.0;
  return std::clamp(static_cast<double>(nowMs - it->startMs) / it->durationMs, 0.0, 1.0);
}

bool WordTimeline::isRunning(qint64 nowMs) const {
  // True while any clock is short of its duration; an empty timeline is not running.
  return std::any_of(_clocks.cbegin(), _clocks.cend(),
                     [nowMs](const WordClock& c) { return nowMs - c.startMs < c.durationMs; });
}

void TypingPulse::setTyping(bool typing, qint64 nowMs) {
  // A repeated call with the same state is ignored, so it neither restarts the phase nor resets
  // the settling.
  if (typing == _typing) return;
  const double current = value(nowMs);
  _typing = typing;
  if (typing) {
    _animating = true;
    // Carry on upwards from wherever a settling pulse had got to.
    _phaseStartMs = nowMs - static_cast<qint64>(std::lround(current * kHalfPeriodMs));
  } else {
    _stopMs = nowMs;
    _stopValue = current;
    // Already at rest, so there is nothing to settle.
    if (current <= 0.0) _animating = false;
  }
}

double TypingPulse::value(qint64 nowMs) const {
  if (!_animating) return 0.0;
  if (_typing) {
    // One period is 1600 ms: up from 0 to 1 over the first 800 ms, back down over the next; a
    // negative remainder is folded into that range.
    const qint64 phase = (nowMs - _phaseStartMs) % (2 * kHalfPeriodMs);
    const double p = static_cast<double>(phase < 0 ? phase + 2 * kHalfPeriodMs : phase) / kHalfPeriodMs;
    return p <= 1.0 ? p : 2.0 - p;
  }
  // Falls by one unit per 800 ms from the value at the stop: stopping at 0.75 reaches rest 600 ms
  // later.
  return std::max(0.0, _stopValue - static_cast<double>(nowMs - _stopMs) / kHalfPeriodMs);
}

double TypingPulse::scale(qint64 nowMs) const {
  // At rest the scale is exactly 1; it peaks at 1.2 when the value reaches 1.
  if (!isAnimating(nowMs)) return 1.0;
  return lerp(1.0, 1.2, curves::easeInOut.transform(value(nowMs)));
}

bool TypingPulse::isAnimating(qint64 nowMs) const {
  if (!_animating) return false;
  if (_typing) return true;
  // _animating stays true after settling ends, so rest is detected from the value itself.
  return value(nowMs) > 0.0;
}

FrameTicker::FrameTicker(Clock& clock, QObject* parent) : QObject(parent), _clock(clock) {}

FrameTicker::~FrameTicker() { _timer.cancel(); }

void FrameTicker::start() {
  // A second start keeps the running timer instead of stacking another.
  if (_timer.isActive()) return;
  _timer = _clock.periodic(kFrameInterval, this, [this] { Q_EMIT tick(); });
}

void FrameTicker::stop() { _timer.cancel(); }

}  // namespace tavrello::chat

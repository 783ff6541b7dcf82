#pragma once

#include "core/chat/shown_words.h"
#include "core/models/settings.h"
#include "platform/clock.h"

#include <QColor>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <vector>

namespace tavrello::chat {

// Which display shows the words: the conversation keeps outgoing words faint.
enum class DisplayVariant { conversation, demo };

// Everything needed to draw one animated word; fixed for the word's life.
struct WordSpec {
  QString identity;  // "out_" / "in_" + word + "_" + the word's id
  QString word;
  bool outgoing = false;
  double fontSize = 32.0;
  QString fontFamily;
  QColor color;
  bool isOutlined = true;
  double outlineSize = 3.0;
  QColor outlineColor;
  double opacity = 1.0;
  double speed = 0.4;
  int durationMs = 0;
};

// Values derived from a word's clock at progress t in [0, 1].
struct WordFrame {
  double height = 0.03;  // share of the window height, eased in and out
  double fade = 1.0;     // eased in
  double scale = 1.0;    // eased in and out
};

// Milliseconds a word takes at speed s (0 slowest, 1 fastest), rounded half away from zero.
int wordDurationMs(double speed);
// Long words slow down: from 16 code units on the speed falls linearly to 0 at 100.
double calculateAnimationSpeed(const QString& word, double baseSpeed, bool logLines = false);
WordFrame wordFrameAt(double t);
// Distance from the window's bottom edge to the word's bottom edge.
double wordBottomOffset(double windowHeight, const WordFrame& frame);

// The words to show, outgoing first (drawn underneath), each with its identity and look.
std::vector<WordSpec> buildWordSpecs(const ShownWords& outgoing, const ShownWords& incoming,
                                     const ChatSettings& settings, DisplayVariant variant);

// The running clocks of the words on screen, keyed by identity: an identity that stays keeps its
// clock, a new one starts at now, one that is gone is forgotten.
class WordTimeline {
 public:
  void update(const std::vector<WordSpec>& specs, qint64 nowMs);
  // Progress in [0, 1] of the word with this identity; 0 for one never seen.
  double progress(const QString& identity, qint64 nowMs) const;
  bool isRunning(qint64 nowMs) const;
  qint64 startOf(const QString& identity) const { return _clocks.value(identity).startMs; }
  int size() const { return static_cast<int>(_clocks.size()); }

 private:
  struct WordClock {
    qint64 startMs = 0;
    int durationMs = 0;
  };
  QHash<QString, WordClock> _clocks;
};

// The pulse of the peer's avatar while the peer types: 800 ms out, 800 ms back, without end; when
// typing stops it returns to rest at the same pace instead of jumping.
class TypingPulse {
 public:
  static constexpr qint64 kHalfPeriodMs = 800;

  void setTyping(bool typing, qint64 nowMs);
  // Clock value in [0, 1].
  double value(qint64 nowMs) const;
  double scale(qint64 nowMs) const;
  bool isAnimating(qint64 nowMs) const;

 private:
  bool _typing = false;
  bool _animating = false;
  qint64 _phaseStartMs = 0;  // while typing: when the value was last 0 going up
  qint64 _stopMs = 0;        // while settling: when typing stopped
  double _stopValue = 0.0;
};

// Frame pacing on the clock seam, so tests step frames with the virtual clock.
class FrameTicker : public QObject {
  Q_OBJECT

 public:
  static constexpr Milliseconds kFrameInterval{16};

  explicit FrameTicker(Clock& clock = Clock::instance(), QObject* parent = nullptr);
  ~FrameTicker() override;

  void start();
  void stop();
  bool isActive() const { return _timer.isActive(); }
  qint64 nowMs() const { return _clock.nowMs(); }

 Q_SIGNALS:
  void tick();

 private:
  Clock& _clock;
  TimerHandle _timer;
};

}  // namespace tavrello::chat

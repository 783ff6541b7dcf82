#pragma once

#include "core/chat/word_timeline.h"
#include "ui/widgets/avatar_circle.h"

namespace tavrello {

// The peer's avatar that pulses while the peer types and settles smoothly when typing stops.
// Only changes of the flag start or stop the pulse.
class TypingIndicatorAvatar : public AvatarCircle {
  Q_OBJECT

 public:
  explicit TypingIndicatorAvatar(int diameter, Clock& clock = Clock::instance(), QWidget* parent = nullptr);

  void setPeerTyping(bool typing);
  bool isAnimating() const { return _pulse.isAnimating(_clock.nowMs()); }

 private:
  void onTick();

  Clock& _clock;
  chat::FrameTicker _ticker;
  chat::TypingPulse _pulse;
  bool _typing = false;
};

}  // namespace tavrello

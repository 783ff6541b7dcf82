/*
 * Drives the avatar's pulse from a frame ticker. A change of the typing flag restarts the pulse,
 * and each tick sets the scale until the pulse settles.
 */
#include "ui/screens/chat/typing_indicator_avatar.h"

namespace tavrello {

TypingIndicatorAvatar::TypingIndicatorAvatar(int diameter, Clock& clock, QWidget* parent)
    : AvatarCircle(diameter, parent), _clock(clock), _ticker(clock) {
  connect(&_ticker, &chat::FrameTicker::tick, this, &TypingIndicatorAvatar::onTick);
}

void TypingIndicatorAvatar::setPeerTyping(bool typing) {
  if (typing == _typing) return;
  _typing = typing;
  _pulse.setTyping(typing, _clock.nowMs());
  if (_pulse.isAnimating(_clock.nowMs())) _ticker.start();
  // Applies the new state's scale at once, and stops the ticker again when the pulse has nothing
  // left to animate.
  onTick();
}

void TypingIndicatorAvatar::onTick() {
  const qint64 now = _clock.nowMs();
  setScale(_pulse.scale(now));
  if (!_pulse.isAnimating(now)) _ticker.stop();
}

}  // namespace tavrello

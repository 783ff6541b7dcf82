#pragma once

namespace tavrello {

// Tactile feedback. Desktops have none: the default adapter only logs what it would do.
class Haptics {
 public:
  virtual ~Haptics() = default;
  virtual void heavyImpact() = 0;
  virtual void mediumImpact() = 0;

  static Haptics& instance();
};

class LoggingHaptics final : public Haptics {
 public:
  void heavyImpact() override;
  void mediumImpact() override;
};

}  // namespace tavrello

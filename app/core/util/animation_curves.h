#pragma once

namespace tavrello {

// A cubic Bézier easing curve from (0,0) to (1,1) with control points (x1,y1) and (x2,y2).
class CubicCurve {
 public:
  constexpr CubicCurve(double x1, double y1, double x2, double y2) : _x1(x1), _y1(y1), _x2(x2), _y2(y2) {}
  // The curve's value at progress t in [0, 1] (clamped).
  double transform(double t) const;

 private:
  double _x1, _y1, _x2, _y2;
};

namespace curves {
inline constexpr CubicCurve easeInOut{0.42, 0.0, 0.58, 1.0};
inline constexpr CubicCurve easeIn{0.42, 0.0, 1.0, 1.0};
}  // namespace curves

// a + (b - a) * t
inline double lerp(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace tavrello

#include "core/util/animation_curves.h"

#include <cmath>

namespace tavrello {

namespace {
double bezier(double a, double b, double m) {
  return 3 * a * (1 - m) * (1 - m) * m + 3 * b * (1 - m) * m * m + m * m * m;
}
}  // namespace

double CubicCurve::transform(double t) const {
  if (t <= 0.0) return 0.0;
  if (t >= 1.0) return 1.0;
  // Find the curve parameter whose x is t by bisection, then read its y.
  double low = 0.0;
  double high = 1.0;
  for (int i = 0; i < 60; ++i) {
    const double mid = (low + high) / 2;
    const double x = bezier(_x1, _x2, mid);
    if (std::abs(t - x) < 1e-9) return bezier(_y1, _y2, mid);
    if (x < t) low = mid;
    else high = mid;
  }
  return bezier(_y1, _y2, (low + high) / 2);
}

}  // namespace tavrello

#pragma once

#include <QString>

namespace tavrello {

// The local offset from UTC as the backend's fingerprint expects it: "GMT", "GMT+1", "GMT+5:30",
// "GMT-3:30". Hours are truncated toward zero and carry the sign; minutes are shown only when
// not zero.
QString timeZoneText(int offsetSeconds);

}  // namespace tavrello

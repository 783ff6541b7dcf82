#pragma once

// The home route is the real screen now.
#include "ui/screens/home/home_screen.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace tavrello {
}  // namespace tavrello

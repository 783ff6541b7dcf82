#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace tavrello {

class Navigator;

// Pushes the settings screen (logout callback only from the home screen; the first tab for the
// conversation screens) and returns when it has closed.
QCoro::Task<void> openSettingsScreen(Navigator* navigator, std::function<void()> onLogout = {},
                                     std::optional<int> initialIndex = std::nullopt);
void openAboutScreen(Navigator* navigator);
void openDemoScreen(Navigator* navigator);

}  // namespace tavrello

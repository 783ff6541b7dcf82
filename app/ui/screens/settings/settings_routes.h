#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace tavrello {

class Navigator;

// Pushes the settings screen (logout callback only from the home screen; the first tab for the
// conversation screens) and returns when it has closed.
QCoro::Task<void> openSettingsScreen(Navigator* navigator, std::function<void()> onLogout = {},
                                     std::optional<int> initialIndex = std::nullopt);
// The conversation's way to its settings tabs ("TTS" opens the speech tab, anything else the chat
// tab), through the navigator that holds `screen` when it is asked.
std::function<QCoro::Task<void>(QString tab)> conversationSettingsRoute(QWidget* screen);
void openAboutScreen(Navigator* navigator);
void openDemoScreen(Navigator* navigator);

}  // namespace tavrello

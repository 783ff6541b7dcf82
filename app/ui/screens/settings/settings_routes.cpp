/*
 * Route helpers that push the settings, about and demo screens onto a Navigator. A null navigator
 * does nothing. The settings route waits until the pushed screen is destroyed.
 */
#include "ui/screens/settings/settings_routes.h"

#include "ui/navigation/navigator.h"
#include "ui/screens/about/about_screen.h"
#include "ui/screens/demo/demo_chat_screen.h"
#include "ui/screens/settings/settings_screen.h"
#include "ui/widgets/dialog.h"

#include <QPointer>

namespace tavrello {

QCoro::Task<void> openSettingsScreen(Navigator* navigator, std::function<void()> onLogout,
                                     std::optional<int> initialIndex) {
  if (!navigator) co_return;
  QPointer<SettingsScreen> screen =
      new SettingsScreen(SettingsScreenServices::fromSingletons(), std::move(onLogout), initialIndex);
  navigator->push(screen);
  // Resumes only after the screen object is gone, so callers know the settings screen has closed.
  co_await waitForDestroyed(screen.data());
}

std::function<QCoro::Task<void>(QString tab)> conversationSettingsRoute(QWidget* screen) {
  // The guard lets the route be held after the screen is deleted; a call then finishes at once.
  QPointer<QWidget> guard(screen);
  return [guard](QString tab) -> QCoro::Task<void> {
    if (!guard) co_return;
    std::function<void()> noLogout;
    // The tab indices follow SettingsScreen's tab order. "TTS" maps to 2, and any other name maps
    // to 1 (Chat).
    std::optional<int> index = tab == QStringLiteral("TTS") ? 2 : 1;
    // The navigator is looked up at each call, from wherever the screen is held then.
    co_await openSettingsScreen(Navigator::of(guard.data()), noLogout, index);
  };
}

void openAboutScreen(Navigator* navigator) {
  if (navigator) navigator->push(new AboutScreen());
}

void openDemoScreen(Navigator* navigator) {
  if (!navigator) return;
  DemoChatScreen::Services services = DemoChatScreen::Services::fromSingletons();
  QPointer<Navigator> nav = navigator;
  // The demo passes its tab index straight through, with no logout callback.
  services.openSettings = [nav](int tab) -> QCoro::Task<void> {
    std::function<void()> noLogout;
    std::optional<int> index = tab;
    co_await openSettingsScreen(nav, noLogout, index);
  };
  navigator->push(new DemoChatScreen(std::move(services)));
}

}  // namespace tavrello

/*
 * Runs the account deletion flow: it asks through the view, runs the four Steps in order, then
 * reports through the root navigator. The Steps come either from the service singletons or from
 * the caller.
 */
#include "core/settings/account_deletion.h"

#include "core/services/api_service.h"
#include "core/services/history_service.h"
#include "core/services/preferences_service.h"
#include "core/services/settings_service.h"
#include "core/shell/navigator_handle.h"
#include "platform/log.h"

#include <exception>

namespace tavrello {

// Each lambda looks its singleton up only when it is called, not when Steps is built.
AccountDeletion::Steps AccountDeletion::Steps::fromSingletons() {
  Steps s;
  s.deleteAccount = []() { return ApiService::instance().deleteAccount(); };
  s.clearPreferences = []() { return PreferencesService::instance().clear(); };
  s.clearHistory = []() { return HistoryService::instance().clearHistory(); };
  s.resetSettings = []() { return SettingsService::instance().resetSettings(); };
  return s;
}

AccountDeletion::AccountDeletion(Steps steps, NavigatorKey& navigator)
    : _steps(std::move(steps)), _navigator(navigator) {}

QCoro::Task<bool> AccountDeletion::run(ViewRef view, std::function<void()> logout) {
  // Every wait below may outlive the tab and this object: read both only through copies and `view`.
  const Steps steps = _steps;
  NavigatorKey& navigator = _navigator;
  if (!view()) co_return false;
  const bool yes = co_await view()->confirmDeletion();
  if (!yes || !view()) co_return false;
  if (view()->isShown()) view()->showProgress();

  QString failure;
  try {
    // The first step that throws skips the rest, so local data stays when the server deletion
    // fails.
    co_await steps.deleteAccount();
    co_await steps.clearPreferences();
    co_await steps.clearHistory();
    co_await steps.resetSettings();
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
    // An exception with an empty message must still leave failure non-empty, since that is the
    // failure test below.
    if (failure.isEmpty()) failure = QStringLiteral("unknown error");
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }

  if (!failure.isEmpty()) {
    if (navigator.hasContext()) {
      if (view()) view()->closeProgress();
      navigator.currentState()->showNotice(kFailedPrefix + failure, NoticeKind::failure);
    }
    co_return false;
  }

  // With no root navigator, no notice is shown, the view stays open and logout is not called, yet
  // the result is still true.
  if (navigator.hasContext()) {
    navigator.currentState()->showNotice(kDeleted, NoticeKind::success, 4000);
    if (AccountDeletionView* shown = view()) {
      shown->closeProgress();
      shown->closeScreen();
    }
    if (logout) logout();
  }
  co_return true;
}

}  // namespace tavrello

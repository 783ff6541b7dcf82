#include "core/settings/account_deletion.h"

#include "core/services/api_service.h"
#include "core/services/history_service.h"
#include "core/services/preferences_service.h"
#include "core/services/settings_service.h"
#include "core/shell/navigator_handle.h"
#include "platform/log.h"

#include <exception>

namespace tavrello {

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

QCoro::Task<bool> AccountDeletion::run(AccountDeletionView* view, std::function<void()> logout) {
  const bool yes = co_await view->confirmDeletion();
  if (!yes) co_return false;
  if (view->isShown()) view->showProgress();

  QString failure;
  try {
    co_await _steps.deleteAccount();
    co_await _steps.clearPreferences();
    co_await _steps.clearHistory();
    co_await _steps.resetSettings();
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
    if (failure.isEmpty()) failure = QStringLiteral("unknown error");
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }

  if (!failure.isEmpty()) {
    if (_navigator.hasContext()) {
      view->closeProgress();
      _navigator.currentState()->showNotice(kFailedPrefix + failure, NoticeKind::failure);
    }
    co_return false;
  }

  if (_navigator.hasContext()) {
    _navigator.currentState()->showNotice(kDeleted, NoticeKind::success, 4000);
    view->closeProgress();
    view->closeScreen();
    if (logout) logout();
  }
  co_return true;
}

}  // namespace tavrello

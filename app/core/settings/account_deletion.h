#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

namespace tavrello {

class NavigatorKey;

// What the general tab shows while an account is deleted.
class AccountDeletionView {
 public:
  virtual ~AccountDeletionView() = default;
  // The "Delete Account" question; true only for its yes button.
  virtual QCoro::Task<bool> confirmDeletion() = 0;
  // Whether the tab is still on screen.
  virtual bool isShown() const = 0;
  // The progress dialog that cannot be dismissed.
  virtual void showProgress() = 0;
  virtual void closeProgress() = 0;
  // Closes the settings screen (the route under the progress dialog).
  virtual void closeScreen() = 0;
};

// Deletes the account on the server and then everything of it on this computer, in that order.
class AccountDeletion {
 public:
  struct Steps {
    std::function<QCoro::Task<void>()> deleteAccount;    // the server's copy; throws on failure
    std::function<QCoro::Task<void>()> clearPreferences;  // every stored key
    std::function<QCoro::Task<void>()> clearHistory;
    std::function<QCoro::Task<void>()> resetSettings;

    static Steps fromSingletons();
  };

  static inline const QString kQuestionTitle = QStringLiteral("Delete Account");
  static inline const QString kQuestion = QStringLiteral(
      "Are you sure you want to delete your account? This action cannot be undone and will permanently "
      "delete all your data.");
  static inline const QString kProgress = QStringLiteral("Deleting account...");
  static inline const QString kDeleted = QStringLiteral("Your account has been deleted");
  static inline const QString kFailedPrefix = QStringLiteral("Failed to delete account: ");

  AccountDeletion(Steps steps, NavigatorKey& navigator);

  // The view while it lives, nullptr once it is gone: the deletion outlives the tab that started it.
  using ViewRef = std::function<AccountDeletionView*()>;

  // Asks, deletes, and reports through the root navigator; true when the account was deleted.
  // `logout` (may be empty) runs after success.
  QCoro::Task<bool> run(ViewRef view, std::function<void()> logout);

 private:
  Steps _steps;
  NavigatorKey& _navigator;
};

}  // namespace tavrello

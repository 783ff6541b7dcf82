/*
 * Table-driven test of AccountDeletion. Each case builds four step coroutines that record their
 * own names, plus a fake navigator and a fake view that record what they receive. It then runs the
 * deletion on a virtual clock and compares the completed steps, the view calls, the notices and
 * whether the logout callback fired. A step throws only when its name matches the case's failing
 * step: ApiError for "deleteAccount" and std::runtime_error for any other step, so both kinds of
 * error are covered.
 */
#include "core/services/api_service.h"
#include "core/settings/account_deletion.h"
#include "core/shell/navigator_handle.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavrello {
namespace {
using tavrello::testing::VirtualClock;

struct FakeNavigator : NavigatorHandle {
  QStringList notices;
  void showNotice(const QString& text, NoticeKind kind, int ms) override {
    // The notice kind becomes "green" for success and "red" otherwise, so one string such as
    // "green:Your account has been deleted:4000" holds the kind, the text and the duration.
    notices << QStringLiteral("%1:%2:%3").arg(kind == NoticeKind::success ? "green" : "red", text).arg(ms);
  }
  QCoro::Task<bool> confirm(QString, QString, QString, QString) override { co_return false; }
  void popToFirst() override {}
};

// answer is what confirmDeletion returns and shown is what isShown reports; each call is recorded
// as a short tag.
struct FakeDeletionView : AccountDeletionView {
  bool answer = true;
  bool shown = true;
  QStringList calls;
  QCoro::Task<bool> confirmDeletion() override {
    calls << "ask";
    co_return answer;
  }
  bool isShown() const override { return shown; }
  void showProgress() override { calls << "progress"; }
  void closeProgress() override { calls << "closeProgress"; }
  void closeScreen() override { calls << "closeScreen"; }
};

TEST(AccountDeletion, StepsInOrderAndWhatEachOutcomeShows) {
  struct Case {
    const char* name;
    bool answer;
    QString failingStep;  // empty: none fails
    QStringList stepsDone;
    QStringList viewCalls;
    QStringList notices;
    bool loggedOut;
  };
  // In the failing cases closeScreen never appears and no step after the failing one is recorded;
  // the server case repeats the message because the notice prefix and the ApiError text are the
  // same.
  const QList<Case> cases = {
      {"cancelled", false, "", {}, {"ask"}, {}, false},
      {"deleted",
       true,
       "",
       {"deleteAccount", "clearPreferences", "clearHistory", "resetSettings"},
       {"ask", "progress", "closeProgress", "closeScreen"},
       {"green:Your account has been deleted:4000"},
       true},
      {"refused by the server: nothing cleared",
       true,
       "deleteAccount",
       {},
       {"ask", "progress", "closeProgress"},
       {"red:Failed to delete account: Failed to delete account:4000"},
       false},
      {"a later step fails: the steps before it stay done",
       true,
       "clearHistory",
       {"deleteAccount", "clearPreferences"},
       {"ask", "progress", "closeProgress"},
       {"red:Failed to delete account: history store locked:4000"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    QStringList done;
    auto step = [&](QString name) {
      // done and c are captured by reference; this holds because every step runs inside clock.run
      // in the same loop iteration.
      return [&done, &c, name]() -> QCoro::Task<void> {
        if (name == c.failingStep) {
          if (name == "deleteAccount") throw ApiError("Failed to delete account");
          throw std::runtime_error("history store locked");
        }
        done << name;
        co_return;
      };
    };
    AccountDeletion::Steps steps{step("deleteAccount"), step("clearPreferences"), step("clearHistory"),
                                 step("resetSettings")};
    FakeNavigator navigator;
    NavigatorKey key;
    key.attach(&navigator);
    FakeDeletionView view;
    view.answer = c.answer;
    bool loggedOut = false;
    AccountDeletion deletion(steps, key);
    // The view comes through a getter and the second callback sets loggedOut; the bool that run
    // returns must equal loggedOut in every case.
    const bool deleted = clock.run(deletion.run([&view]() { return &view; }, [&]() { loggedOut = true; }));
    EXPECT_EQ(deleted, c.loggedOut);
    EXPECT_EQ(done, c.stepsDone);
    EXPECT_EQ(view.calls, c.viewCalls);
    EXPECT_EQ(navigator.notices, c.notices);
    EXPECT_EQ(loggedOut, c.loggedOut);
  }
}

}  // namespace
}  // namespace tavrello

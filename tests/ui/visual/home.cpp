// The home screen: welcome, the history, the drawer, the ringing and calling overlays and the
// delete confirmation.
#include "shooter.h"

#include "home_fixture.h"

#include "ui/screens/home/call_history_list.h"
#include "ui/screens/home/home_dialogs.h"
#include "ui/widgets/dialog.h"

#include <QMenu>

namespace tavrello::visual {

namespace {
using testing::HomeHarness;

// Adds six history entries at fixed offsets from the virtual now, some answered and some missed,
// each with its own contact colour. For example, 60 * 26 minutes puts Li a day and two hours back.
void fillHistory(HomeHarness& t) {
  struct Row {
    const char* user;
    int minutesAgo;
    bool answered;
    int color;
  };
  const Row rows[] = {{"maria", 12, true, 4},          {"jonas", 190, false, 9},
                      {"Li", 60 * 26, true, 2},        {"oskar", 60 * 24 * 3, true, 14},
                      {"priya", 60 * 24 * 5, false, 0}, {"tom", 60 * 24 * 9, true, 7}};
  for (const Row& r : rows) {
    const QString name = QString::fromUtf8(r.user);
    // `updateHistory` returns a task, which is run to its end before the next row is added.
    t.clock.run(t.history->updateHistory(name, t.clock.now().addSecs(-60LL * r.minutesAgo), r.answered, std::nullopt,
                                         AppContact(name, name, r.color)));
  }
}

// Opens the harness's home screen, with or without call services, and sizes it for the shot.
HomeScreen& open(HomeHarness& t, bool withCalls = false) {
  HomeScreen& screen = withCalls ? t.openWithCalls() : t.open();
  screen.resize(kWidth, kHeight);
  return screen;
}
}  // namespace

void shootHome(Shooter& shooter) {
  {
    HomeHarness t;
    HomeScreen& screen = open(t);
    shooter.take(screen, QStringLiteral("home-welcome"));
    screen.showIncomingCall(QStringLiteral("maria"), AppContact(QStringLiteral("maria"), QStringLiteral("maria"), 4));
    shooter.take(screen, QStringLiteral("home-ringing"));
  }
  {
    HomeHarness t;
    fillHistory(t);
    HomeScreen& screen = open(t, true);
    shooter.take(screen, QStringLiteral("home-list"));
    screen.openDrawer();
    shooter.take(screen, QStringLiteral("home-drawer"));
    screen.drawer()->close();
    // The outgoing card follows the calls: a call to jonas that rings at his end.
    t.calls->callUser(QStringLiteral("jonas"));
    t.settle();
    // Only if a signal went out does the test answer `call-initiated` for that session, so the
    // card shows a call ringing at the other end.
    if (!t.signaling->sent.empty()) {
      const std::string session = t.signaling->sent.back().value("sessionId", "");
      t.signaling->deliver({{"type", "call-initiated"}, {"sessionId", session}});
      t.settle();
    }
    shooter.take(screen, QStringLiteral("home-calling"));
    // Cancelling ends the call before the row menu and dialog are shot.
    t.calls->cancel();
    t.settle();
    // The row's menu, and the confirmation its "Delete" asks.
    screen.historyList()->showOptions(1);
    settle();
    if (auto* menu = screen.historyList()->findChild<QMenu*>()) {
      shooter.take(*menu, QStringLiteral("home-row-menu"));
      for (QAction* action : menu->actions()) {
        if (action->text() == QLatin1String("Delete")) action->trigger();
      }
      menu->close();
    }
    settle();
    if (QDialog* confirm = HomeHarness::dialog(QStringLiteral("Delete Call History Entry"))) {
      shooter.take(*confirm, QStringLiteral("dialog-delete-entry"));
      // Rejected to dismiss the confirmation before the harness goes away.
      confirm->reject();
    }
    settle();
  }
}

}  // namespace tavrello::visual

// Renders the home screen's states into PNG files for docs/screenshots (run under Xvfb).
#include "home_fixture.h"

#include "ui/screens/home/call_history_list.h"
#include "ui/screens/home/home_dialogs.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>

using namespace tavrello;
using testing::HomeHarness;

namespace {
// Processes pending events first so layout and painting are current when the widget is grabbed;
// the file format follows the name's extension.
void save(QWidget& widget, const QString& dir, const QString& name) {
  QApplication::processEvents();
  widget.grab().save(QDir(dir).filePath(name));
}

void fillHistory(HomeHarness& t) {
  struct Row {
    const char* user;
    int minutesAgo;
    bool answered;
    int color;
  };
  // The ages run from minutes to forty days, with a mix of answered and missed calls and differing
  // colour values.
  const Row rows[] = {{"maria", 12, true, 4}, {"jonas", 190, false, 9}, {"Li", 60 * 26, true, 2},
                      {"oskar", 60 * 24 * 3, true, 14}, {"priya", 60 * 24 * 5, false, 0},
                      {"tom", 60 * 24 * 9, true, 7}, {"zoe", 60 * 24 * 40, false, 11}};
  for (const Row& r : rows) {
    const QString name = QString::fromUtf8(r.user);
    // The timestamp is now minus 60 × minutesAgo seconds (190 minutes gives 11400 s earlier); 60LL
    // keeps the product in 64 bits.
    t.clock.run(t.history->updateHistory(name, t.clock.now().addSecs(-60LL * r.minutesAgo), r.answered, std::nullopt,
                                         AppContact(name, name, r.color)));
  }
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The output directory is the first argument, otherwise the current directory.
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  theme::apply(ThemeMode::light);
  {
    HomeHarness t;
    HomeScreen& screen = t.open();
    save(screen, dir, QStringLiteral("home-welcome-light.png"));
    // The program's own window is 400 px wide: the cards must fit it without a sideways scroll.
    screen.resize(400, screen.height());
    save(screen, dir, QStringLiteral("home-welcome-narrow.png"));
  }
  // Renders the filled list once in each theme, each in a fresh harness.
  for (const bool dark : {false, true}) {
    theme::apply(dark ? ThemeMode::dark : ThemeMode::light);
    HomeHarness t;
    fillHistory(t);
    HomeScreen& screen = t.open();
    save(screen, dir, dark ? QStringLiteral("home-list-dark.png") : QStringLiteral("home-list-light.png"));
  }
  theme::apply(ThemeMode::light);
  {
    HomeHarness t;
    fillHistory(t);
    HomeScreen& screen = t.openWithCalls();
    screen.openDrawer();
    save(screen, dir, QStringLiteral("home-drawer.png"));
    screen.drawer()->close();
    // Shows the QR dialog for the mobile download page as a child of the screen and saves it on
    // its own.
    QrDialog qr(home::mobileDownloadPage(t.config.webBaseUrl()), &screen);
    qr.show();
    save(qr, dir, QStringLiteral("home-qr-dialog.png"));
    qr.hide();
    // The outgoing card follows the calls: a call to maria that rings at her end.
    t.calls->callUser(QStringLiteral("maria"));
    t.settle();
    // Only delivers the reply when a call message was actually sent; value() falls back to an
    // empty session id if the field is absent.
    if (!t.signaling->sent.empty()) {
      const std::string session = t.signaling->sent.back().value("sessionId", "");
      t.signaling->deliver({{"type", "call-initiated"}, {"sessionId", session}});
      t.settle();
    }
    save(screen, dir, QStringLiteral("home-outgoing-call.png"));
    // Cancels the call and settles before the harness goes out of scope.
    t.calls->cancel();
    t.settle();
  }
  return 0;
}

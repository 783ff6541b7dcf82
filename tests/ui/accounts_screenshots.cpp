// Renders the account screens in the states worth looking at, into PNG files:
//   accounts_screenshots <output-dir>   (run under a display, e.g. xvfb-run)
#include "platform/file_picker.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/accounts/login_screen.h"
#include "ui/screens/accounts/registration_screen.h"
#include "ui/screens/accounts/validation_code_screen.h"
#include "ui/theme.h"
#include "virtual_clock.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>

using namespace tavrello;
using Json = nlohmann::ordered_json;

namespace {

// Returns the stored path, so the avatar button loads the generated picture without a file dialog.
struct GeneratedPicture : FilePicker {
  QString path;
  QCoro::Task<std::optional<QString>> pickImage() override { co_return path; }
};

// Ten rounds of event processing, each followed by a 1 ms step of the virtual clock. This lets
// queued coroutine continuations and clock-driven timers run before a grab.
void settle(testing::VirtualClock& clock) {
  for (int i = 0; i < 10; ++i) {
    QApplication::processEvents();
    clock.advance(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Exits with 2 when no output directory is given, before anything is drawn.
  if (argc < 2) return 2;
  const QDir out(QString::fromLocal8Bit(argv[1]));
  theme::apply(ThemeMode::light);
  testing::VirtualClock clock;

  // A landscape picture with a face-like drawing, to show the letterbox.
  QImage picture(480, 320, QImage::Format_RGB32);
  // The picture is wider than tall, so the avatar has to be letterboxed.
  picture.fill(QColor(0xFF, 0xB3, 0x47));
  {
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x2E, 0x7D, 0x32));
    p.drawEllipse(QPoint(240, 160), 110, 110);
    p.setBrush(Qt::white);
    p.drawEllipse(QPoint(200, 130), 18, 18);
    p.drawEllipse(QPoint(280, 130), 18, 18);
  }
  // The picture is saved to a real temporary file because the picker hands out a path; the file is
  // removed just before exit.
  const QString picturePath = QDir::temp().filePath(QStringLiteral("tavrello_screenshot_picture.png"));
  picture.save(picturePath);

  AccountScreensContext context;
  // connectUser answers 200, so the login sheet can proceed. registerUser always answers 429 with
  // a message, so the registration scene ends in its error state.
  context.services.connectUser = [](QString) -> QCoro::Task<Json> { co_return Json{{"status", 200}}; };
  context.services.registerUser = [](std::optional<QByteArray>, QString, QString) -> QCoro::Task<Json> {
    co_return Json{{"status", 429}, {"message", "Too many registrations from this address. Try again later."}};
  };
  // The value 200 is handed to the screens as the avatar size.
  context.services.avatarSize = [] { return 200; };
  context.services.createPushHolder = [] {};
  auto picker = std::make_shared<GeneratedPicture>();
  picker->path = picturePath;
  context.picker = picker;
  context.clock = &clock;
  const LoginCallback onLogin = [](QString) -> QCoro::Task<void> { co_return; };

  // Images are kept in memory and written only after every scene. Each Navigator is destroyed at
  // the end of its own block, so the scenes do not overlap.
  std::vector<std::pair<QString, QImage>> shots;

  {
    Navigator navigator;
    navigator.resize(400, 800);
    auto* login = new LoginScreen(context, onLogin, std::nullopt);
    navigator.push(login);
    navigator.show();
    settle(clock);
    shots.emplace_back(QStringLiteral("login-screen.png"), navigator.grab().toImage());
  }
  {
    Navigator navigator;
    navigator.resize(400, 800);
    // The third argument is a start-up error text, which the login sheet opened next displays.
    auto* login = new LoginScreen(context, onLogin, QStringLiteral("Failed to reconnect. Please log in again."));
    navigator.push(login);
    navigator.show();
    login->openLoginSheet();
    settle(clock);
    shots.emplace_back(QStringLiteral("login-sheet-error.png"), navigator.grab().toImage());
  }
  {
    Navigator navigator;
    navigator.resize(400, 800);
    auto* counting = new ValidationCodeScreen(context, QStringLiteral("alice"), [](QString, QString) {});
    navigator.push(counting);
    navigator.show();
    // The virtual clock moves 12 seconds before the grab, so the screen is captured partway
    // through its timed state, with a code already typed.
    clock.advance(std::chrono::seconds(12));
    counting->findChild<QLineEdit*>(QStringLiteral("codeField"))->setText(QStringLiteral("4821"));
    settle(clock);
    shots.emplace_back(QStringLiteral("validation-countdown.png"), navigator.grab().toImage());
  }
  {
    Navigator navigator;
    navigator.resize(400, 800);
    auto* registration = new RegistrationScreen(context, onLogin);
    navigator.push(registration);
    navigator.show();
    // The click starts the picker coroutine; settle lets it finish loading the picture before the
    // fields are filled.
    registration->findChild<QPushButton*>(QStringLiteral("avatarButton"))->click();
    settle(clock);
    registration->findChild<QLineEdit*>(QStringLiteral("usernameField"))->setText(QStringLiteral("alice_b"));
    registration->findChild<QLineEdit*>(QStringLiteral("emailField"))->setText(QStringLiteral("alice@example.com"));
    registration->findChild<QPushButton*>(QStringLiteral("createAccountButton"))->click();
    settle(clock);
    // The confirmation dialog: answer yes.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible() || w->windowTitle() != QLatin1String("Confirm Registration")) continue;
      for (auto* button : w->findChildren<QPushButton*>()) {
        if (button->text() == QLatin1String("Yes, Send Code")) button->click();
      }
    }
    settle(clock);
    shots.emplace_back(QStringLiteral("registration-avatar-error.png"), navigator.grab().toImage());
  }

  // The exit status is the number of images that failed to save, so 0 means every file was
  // written.
  int failures = 0;
  for (const auto& [name, image] : shots) {
    if (!image.save(out.filePath(name))) ++failures;
  }
  QFile::remove(picturePath);
  return failures;
}

// The account screens: welcome, the login sheet, registration with its confirmation, the code.
#include "shooter.h"

#include "platform/file_picker.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/accounts/login_screen.h"
#include "ui/screens/accounts/registration_screen.h"
#include "ui/screens/accounts/validation_code_screen.h"
#include "ui/widgets/dialog.h"
#include "virtual_clock.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

namespace tavrello::visual {

namespace {
// A file picker whose pick always yields no file, so no screen here shows a chosen picture.
struct NoPicture : FilePicker {
  QCoro::Task<std::optional<QString>> pickImage() override { co_return std::nullopt; }
};

// Looks through top-level widgets for a visible `Dialog` whose accessible name matches the title;
// returns null when none is shown.
Dialog* shownDialog(const QString& title) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<Dialog*>(widget);
    if (dialog && dialog->isVisible() && dialog->accessibleName() == title) return dialog;
  }
  return nullptr;
}
}  // namespace

// Each screen gets its own `Navigator` in its own block, so one is gone before the next is built.
void shootAccounts(Shooter& shooter) {
  testing::VirtualClock clock;
  AccountScreensContext context;
  // Connecting answers status 200 at once, so no network wait enters a picture.
  context.services.connectUser = [](QString) -> QCoro::Task<nlohmann::ordered_json> {
    co_return nlohmann::ordered_json{{"status", 200}};
  };
  context.services.avatarSize = [] { return 200; };
  context.services.createPushHolder = [] {};
  context.picker = std::make_shared<NoPicture>();
  context.clock = &clock;
  const LoginCallback onLogin = [](QString) -> QCoro::Task<void> { co_return; };
  {
    Navigator navigator;
    navigator.resize(kWidth, kHeight);
    navigator.push(new LoginScreen(context, onLogin, std::nullopt));
    navigator.show();
    shooter.take(navigator, QStringLiteral("login"));
  }
  {
    Navigator navigator;
    navigator.resize(kWidth, kHeight);
    // The third argument is the start-up error, which appears once the login sheet is opened.
    auto* login = new LoginScreen(context, onLogin, QStringLiteral("Failed to reconnect. Please log in again."));
    navigator.push(login);
    navigator.show();
    login->openLoginSheet();
    shooter.take(navigator, QStringLiteral("login-sheet"));
  }
  {
    Navigator navigator;
    navigator.resize(kWidth, kHeight);
    navigator.push(new ValidationCodeScreen(context, QStringLiteral("alice"), [](QString, QString) {}));
    navigator.show();
    // The picture is taken after exactly 12 s of virtual time, so it shows the screen at the same
    // moment on every run.
    clock.advance(std::chrono::seconds(12));
    shooter.take(navigator, QStringLiteral("validation"));
  }
  {
    Navigator navigator;
    navigator.resize(kWidth, kHeight);
    auto* registration = new RegistrationScreen(context, onLogin);
    navigator.push(registration);
    navigator.show();
    registration->findChild<QLineEdit*>(QStringLiteral("usernameField"))->setText(QStringLiteral("alice_b"));
    registration->findChild<QLineEdit*>(QStringLiteral("emailField"))
        ->setText(QStringLiteral("alice.longname@example.com"));
    shooter.take(navigator, QStringLiteral("registration"));
    // Creating the account should ask for confirmation; that dialog is shot only if it appeared,
    // and then rejected to dismiss it.
    registration->findChild<QPushButton*>(QStringLiteral("createAccountButton"))->click();
    settle();
    if (Dialog* confirm = shownDialog(QStringLiteral("Confirm Registration"))) {
      shooter.take(*confirm, QStringLiteral("dialog-confirm-registration"));
      confirm->reject();
    }
    settle();
  }
}

}  // namespace tavrello::visual

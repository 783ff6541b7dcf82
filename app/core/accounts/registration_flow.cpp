/*
 * Runs the registration screen: it checks the fields, picks and processes an avatar, and submits.
 * Submission asks for confirmation, registers the user, opens the validation screen and, once
 * validation succeeds, registers on signaling and logs in. Every visible change goes through
 * update(), which renders the view straight after. Each coroutine holds a QPointer to the flow and
 * stops after an await if the flow has been destroyed. A 400 reply carrying suggestions opens a
 * dialog, and the name chosen there starts the submission again from the field check.
 */
#include "core/accounts/registration_flow.h"

#include "core/shell/navigator_handle.h"
#include "platform/file_picker.h"
#include "platform/log.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

namespace tavrello {

RegistrationFlow::RegistrationFlow(AccountServices services, LoginCallback onLogin, FilePicker& picker,
                                   RegistrationView& view, Clock& clock, QObject* parent)
    : QObject(parent),
      _services(std::move(services)),
      _onLogin(std::move(onLogin)),
      _picker(picker),
      _view(view),
      _clock(clock) {}

// The change runs first and the render second, so the view always draws the state the change left
// behind. Assignments made outside this helper are not rendered until the next call.
void RegistrationFlow::update(std::function<void()> change) {
  change();
  _view.render();
}

bool RegistrationFlow::_isValidUsername(const QString& text) {
  // Spaces are allowed around the name, so " bob_1 " passes, and the trim happens at submission.
  // "ab" fails because it has two characters, and "bob-1" fails because of the hyphen.
  static const QRegularExpression rule(QStringLiteral("^\\s*[a-zA-Z0-9_]{3,16}\\s*$"));
  return rule.match(text).hasMatch();
}

bool RegistrationFlow::_isValidEmail(const QString& text) {
  static const QRegularExpression rule(QStringLiteral("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$"));
  return rule.match(text).hasMatch();
}

std::optional<QString> RegistrationFlow::usernameError(const QString& text) {
  // Emptiness is checked before the pattern, so an empty field gets "required" rather than the
  // format message. Text made only of spaces is not empty, so it fails the pattern and gets the
  // format message.
  if (text.isEmpty()) return QStringLiteral("Username is required");
  if (!_isValidUsername(text)) {
    return QStringLiteral("Username must be 3-16 characters long and contain only letters, numbers, and underscores");
  }
  return std::nullopt;
}

std::optional<QString> RegistrationFlow::emailError(const QString& text) {
  if (text.isEmpty()) return QStringLiteral("Email is required");
  if (!_isValidEmail(text)) return QStringLiteral("Please enter a valid email address");
  return std::nullopt;
}

QCoro::Task<void> RegistrationFlow::pickImage() { return _pickImage(); }
QCoro::Task<void> RegistrationFlow::submit() { return _handleSubmit(); }

QCoro::Task<void> RegistrationFlow::_pickImage() {
  QPointer<RegistrationFlow> self(this);
  std::optional<QString> failure;
  try {
    const std::optional<QString> path = co_await _picker.pickImage();
    // The picker returned nothing: nothing changes and no snack is shown.
    if (!path) co_return;
    // The throw lands in the catch below, so a vanished file reports through the same snack as a
    // processing failure.
    if (!QFileInfo::exists(*path)) throw AvatarImageError("Selected file does not exist");
    TLOG(lcAccounts, QStringLiteral("Selected image path: ") + *path);
    // The avatarSize hook is optional. Without it, the picture is processed at 200.
    const int size = _services.avatarSize ? _services.avatarSize() : 200;
    std::optional<ProcessedAvatar> processed = avatar_image::process(*path, size, _clock.nowMs());
    if (!processed) co_return;  // not a picture: nothing changes
    // The flow may have been destroyed while the picker was open, so _avatar is written only while
    // it still exists.
    if (!self) co_return;
    // Capturing processed by reference is valid because update runs the change before it returns.
    update([this, &processed]() { _avatar = std::move(processed); });
  } catch (const std::exception& error) {
    failure = QString::fromStdString(error.what());
  }
  if (!failure) co_return;
  TLOG(lcAccounts, QStringLiteral("Error in _pickImage: ") + *failure);
  // The log line is still written after the flow is gone, but the snack is shown only while the
  // flow exists.
  if (self) _view.showSnack(avatar_image::failureText(*failure));
}

QCoro::Task<void> RegistrationFlow::_handleSubmit() {
  QPointer<RegistrationFlow> self(this);
  // A second press while a registration is running does nothing.
  if (_busy) co_return;
  // Copies are taken before any await, so the confirmation, the request and the saved name all use
  // what was typed at the moment of the press.
  const QString typedName = _username;
  const QString typedEmail = _email;
  // Both messages are set in one update, so both fields show their message together and a field
  // that now passes loses its old message.
  update([&]() {
    _usernameMessage = usernameError(typedName);
    _emailMessage = emailError(typedEmail);
  });
  if (_usernameMessage || _emailMessage) co_return;

  const bool confirmed = co_await _view.confirm(
      QStringLiteral("Confirm Registration"),
      QStringLiteral("A validation code will be sent to ") + typedEmail + QStringLiteral("\n\nUsername: ") + typedName +
          QStringLiteral("\n\nContinue?"),
      QStringLiteral("Yes, Send Code"), QStringLiteral("Back"));
  // If the user chooses "Back", or the flow is gone, nothing has changed yet: busy is still false
  // and the form can be submitted again.
  if (!self || !confirmed) co_return;

  // Busy is set only after confirmation, so declining the dialog leaves the form untouched.
  update([this]() {
    _busy = true;
    _errorText.reset();
  });
  // The username rule lets padded text through, so the trim here is what removes the spaces before
  // the name is sent.
  const QString name = typedName.trimmed();
  const QString email = typedEmail.trimmed();

  std::optional<QString> failure;
  try {
    std::optional<QByteArray> avatarBytes;
    if (_avatar) {
      QFile file(_avatar->path);
      // The throw is caught below, and its text becomes the error under the form.
      if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("Could not read the processed avatar");
      avatarBytes = file.readAll();
    }
    const AccountServices::Json reply = co_await _services.registerUser(avatarBytes, email, name);
    // If the flow is gone, no state is touched and the login is not started.
    if (!self) co_return;
    TLOG(lcAccounts, QStringLiteral("** Registration response: ") + accounts::withoutToken(reply));
    const int status = accounts::statusOf(reply);

    if (status == 200) {
      // A reply without "data" falls back to an empty object, so the lookups below find nothing
      // and save nothing.
      const auto data = reply.value("data", AccountServices::Json::object());
      if (const auto avatar = accounts::textMember(data, "avatar")) _services.saveAvatarUrl(*avatar);
      if (const auto userId = accounts::textMember(data, "userId")) _services.saveUserId(*userId);

      // Everything after the validation runs with this screen already closed: keep copies.
      AccountServices services = _services;
      LoginCallback onLogin = _onLogin;
      RegistrationView* view = &_view;
      // The callback runs from the validation screen, which may outlive this flow. It therefore
      // uses only copies and the QPointer.
      ValidationCallback onValidated = [self, view, services, name](QString deviceUuid, QString) {
        // Saved before the screens close: closing resumes this flow at once, which registers.
        services.saveUsername(name);
        if (self) {
          view->closeValidation(deviceUuid);
          view->closeScreen();
        }
      };
      // No result means the user left validation, for example with "No code? Try again". Busy is
      // cleared so that another submission can ask for a new code.
      const std::optional<QString> result = co_await _view.openValidation(name, onValidated);
      if (!result) {
        if (self) update([this]() { _busy = false; });
        co_return;
      }
      // From here on the flow may already be destroyed, so only the local copies of the services
      // and the login callback are used.
      co_await services.registerOnSignaling(name);
      std::optional<QString> loginFailure;
      try {
        co_await onLogin(name);
      } catch (const std::exception& error) {
        loginFailure = QString::fromStdString(error.what());
      }
      if (loginFailure) {
        // This screen is gone by now: the failure goes to the screen underneath.
        TLOG(lcAccounts, QStringLiteral("Error during connection: ") + *loginFailure);
        if (NavigatorHandle* navigator = navigatorKey.currentState()) {
          navigator->showNotice(QStringLiteral("Failed to connect. Please try again."), NoticeKind::failure);
        }
      }
      co_return;
    }

    // Entries that are not strings are skipped. For example, ["bob1", 5, "bob_2"] offers two
    // suggestions.
    if (status == 400 && reply.contains("suggestions") && reply["suggestions"].is_array()) {
      QStringList suggestions;
      for (const auto& s : reply["suggestions"]) {
        if (s.is_string()) suggestions << QString::fromStdString(s.get<std::string>());
      }
      // The suggestions dialog clears busy itself, so this path returns without an update.
      co_await _showUsernameSuggestionsDialog(suggestions);
      co_return;
    }

    const auto message = accounts::textMember(reply, "message");
    update([this, message]() {
      // Any other status shows the reply's "message", or a general text if the reply has none.
      _errorText = message.value_or(QStringLiteral("Registration failed. Please try again."));
      _busy = false;
    });
    co_return;
  } catch (const std::exception& error) {
    failure = QString::fromStdString(error.what());
  }
  // This line is reached only from the catch, because every path through the try ends in
  // co_return. So failure always holds a value here.
  TLOG(lcAccounts, QStringLiteral("** Registration error: ") + *failure);
  if (!self) co_return;
  update([this, failure]() {
    _errorText = failure;
    _busy = false;
  });
}

QCoro::Task<void> RegistrationFlow::_showUsernameSuggestionsDialog(QStringList suggestions) {
  QPointer<RegistrationFlow> self(this);
  // Busy is cleared before the dialog, so the form is usable both while the dialog is open and if
  // the user dismisses it.
  update([this]() { _busy = false; });
  const std::optional<QString> chosen = co_await _view.chooseSuggestion(suggestions);
  if (!self || !chosen) co_return;
  // The name is written directly and also pushed into the field, so the restarted submission
  // checks and sends the chosen name.
  _username = *chosen;
  _view.setUsernameField(*chosen);
  _handleSubmit();  // started again from the field check, not awaited
}

}  // namespace tavrello

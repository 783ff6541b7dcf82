/*
 * Drives one login attempt. After the user confirms, it asks the backend to send a code and opens
 * the validation screen. It then registers on signaling, syncs history and awaits the shell's
 * login before closing the sheet. Every state change goes through update(), which applies the
 * change and re-renders the view. The QPointer is checked after each await because the flow may be
 * destroyed while suspended.
 */
#include "core/accounts/login_flow.h"

#include "platform/log.h"

#include <QPointer>

namespace tavrello {
namespace {
const QString kFailedToConnect = QStringLiteral("Failed to connect. Please try again.");
}

// The start-up error stays shown until the first edit of the field.
LoginFlow::LoginFlow(AccountServices services, LoginCallback onLogin, std::optional<QString> startupError,
                     LoginFormView& view, QObject* parent)
    : QObject(parent),
      _services(std::move(services)),
      _onLogin(std::move(onLogin)),
      _view(view),
      _errorText(std::move(startupError)) {}

void LoginFlow::update(std::function<void()> change) {
  change();
  _view.render();
}

void LoginFlow::setUsername(const QString& text) {
  _username = text;
  // Re-renders only when there was an error to clear.
  if (_errorText) update([this]() { _errorText.reset(); });
}

QCoro::Task<void> LoginFlow::submit() { return _handleSubmit(); }

QCoro::Task<void> LoginFlow::_handleSubmit() {
  QPointer<LoginFlow> self(this);
  const QString name = _username.trimmed();
  // A blank name, or an attempt already under way (_busy), makes the submit do nothing.
  if (name.isEmpty() || _busy) co_return;

  const bool confirmed = co_await _view.confirm(
      QStringLiteral("Confirm Username"),
      QStringLiteral("A validation code will be sent to the email associated with ") + name +
          QStringLiteral("\n\nIf you no longer have access to this email, you will need to create a new account\n\nContinue?"),
      QStringLiteral("Yes, Send Code"), QStringLiteral("Back"));
  // Declining leaves the form as it was.
  if (!self || !confirmed) co_return;

  update([this]() {
    _busy = true;
    _errorText.reset();
  });

  std::optional<QString> failure;
  // Exceptions from any awaited step, including the shell's login, end in the catch and show the
  // generic error.
  try {
    TLOG(lcAccounts, QStringLiteral("Attempting to connect user with username: ") + name);
    const AccountServices::Json reply = co_await _services.connectUser(name);
    TLOG(lcAccounts, QStringLiteral("Server response: ") + accounts::withoutToken(reply));
    if (!self) co_return;

    // The status may be a number or a numeric string; anything else counts as a failure.
    if (accounts::statusOf(reply) != 200) {
      const auto message = accounts::textMember(reply, "message");
      TLOG(lcAccounts, QStringLiteral("Connection failed with message: ") + message.value_or(QStringLiteral("null")));
      update([this, message]() {
        // Shows the backend's message when there is one, otherwise the generic text.
        _errorText = message.value_or(kFailedToConnect);
        _busy = false;
      });
      co_return;
    }

    TLOG(lcAccounts, QStringLiteral("Connection successful, navigating to validation screen"));
    // Copies are kept for the callback, which may run after this flow is gone; the view is used
    // only while self is alive.
    AccountServices services = _services;
    LoginFormView* view = &_view;
    ValidationCallback onValidated = [self, services, view, name](QString deviceUuid, QString userId) {
      if (self) self->update([self]() { self->_busy = true; });
      TLOG(lcAccounts, QStringLiteral("****************************************** Validation successful with deviceUuid: ") +
                 deviceUuid);
      // Saved before the screen closes: closing resumes this flow at once, which registers.
      services.saveUserId(userId);
      services.saveUsername(name);
      if (self) view->closeValidation(deviceUuid);
    };
    const std::optional<QString> result = co_await _view.openValidation(name, onValidated);
    TLOG(lcAccounts, QStringLiteral("Returned from validation screen with deviceUuid: ") + result.value_or(QStringLiteral("null")));
    if (!self) co_return;
    // The screen closed without a code, so the form becomes usable again.
    if (!result) {
      update([this]() { _busy = false; });
      co_return;
    }

    TLOG(lcAccounts, QStringLiteral("Connecting to WebSocket with username: ") + name);
    co_await _services.registerOnSignaling(name);
    TLOG(lcAccounts, QStringLiteral("🔄 About to sync call history with server (login screen)"));
    co_await _services.syncHistory();
    TLOG(lcAccounts, QStringLiteral("🔄 Completed sync call history with server (login screen)"));
    if (!self) co_return;
    // The shell's part of the login is awaited too: if the backend fails it now, the form says so
    // instead of staying busy with nothing shown.
    co_await _onLogin(name);
    if (!self) co_return;
    _view.closeSheet();
  } catch (const std::exception& error) {
    // The message is only logged; the user sees kFailedToConnect.
    failure = QString::fromStdString(error.what());
  }
  if (!failure) co_return;
  TLOG(lcAccounts, QStringLiteral("Error during connection: ") + *failure);
  if (!self) co_return;
  update([this]() {
    _errorText = kFailedToConnect;
    _busy = false;
  });
}

}  // namespace tavrello

/*
 * Runs the validation code screen for a given username. A successful submit passes the reply's
 * device UUID and user id to the opener's callback. askAgain closes the screen with no result once
 * the countdown allows it. The countdown starts in the constructor and ticks once a second through
 * update, so every tick re-renders the view.
 */
#include "core/accounts/validation_flow.h"

#include "platform/log.h"

#include <QPointer>

namespace tavrello {

ValidationFlow::ValidationFlow(AccountServices services, QString username, ValidationCallback onValidated,
                               ValidationView& view, Clock& clock, QObject* parent)
    : QObject(parent),
      _services(std::move(services)),
      _username(std::move(username)),
      _onValidated(std::move(onValidated)),
      _view(view),
      _clock(clock) {
  // The push holder hook is optional and is called once for each screen that is built.
  if (_services.createPushHolder) _services.createPushHolder();
  _startCountdown();
}

// The timer is cancelled so that no tick can touch a destroyed flow.
ValidationFlow::~ValidationFlow() { _timer.cancel(); }

void ValidationFlow::update(std::function<void()> change) {
  change();
  _view.render();
}

QString ValidationFlow::askAgainText() const {
  if (_canAskAgain) return QStringLiteral("No code? Try again");
  return QStringLiteral("No code? Try again in %1 s").arg(_secondsLeft);
}

void ValidationFlow::_startCountdown() {
  _secondsLeft = 30;
  _canAskAgain = false;
  _timer.cancel();
  _timer = _clock.periodic(std::chrono::seconds(1), this, [this]() {
    // Starting from 30, ticks 1 to 30 count down to 0, and tick 31 stops the timer and enables
    // "Try again", so the wait is about 31 seconds.
    if (_secondsLeft < 1) {
      _timer.cancel();
      update([this]() { _canAskAgain = true; });
    } else {
      update([this]() { --_secondsLeft; });
    }
  });
}

void ValidationFlow::askAgain() {
  // askAgainEnabled is false while a check is running, so the screen cannot close in the middle of
  // a submit.
  if (!askAgainEnabled()) return;
  _busy = false;
  _view.close(std::nullopt);
}

QCoro::Task<void> ValidationFlow::submit(QString code) { return _handleSubmit(std::move(code)); }

QCoro::Task<void> ValidationFlow::_handleSubmit(QString code) {
  QPointer<ValidationFlow> self(this);
  code = code.trimmed();
  // Text made only of spaces counts as empty. A submit while another is running is dropped.
  if (code.isEmpty() || _busy) co_return;
  update([this]() {
    _busy = true;
    _errorText.reset();
  });

  std::optional<QString> failure;
  std::optional<QString> rejection;
  try {
    const AccountServices::Json reply = co_await _services.validateUser(_username, code);
    if (!self) co_return;
    if (accounts::statusOf(reply) == 200) {
      const auto data = reply.value("data", AccountServices::Json::object());
      // A missing field becomes an empty string, and the callback is still called.
      const QString deviceUuid = accounts::textMember(data, "deviceUuid").value_or(QString());
      const QString userId = accounts::textMember(data, "userId").value_or(QString());
      if (const auto avatar = accounts::textMember(data, "avatar")) _services.saveAvatarUrl(*avatar);
      TLOG(lcAccounts, QStringLiteral("Device UUID: ") + deviceUuid + QStringLiteral(" and User ID: ") + userId);
      // The callback may close this screen, which is why self is checked again before the final
      // update.
      _onValidated(deviceUuid, userId);
    } else {
      rejection = accounts::textMember(reply, "message").value_or(QStringLiteral("Validation failed. Please try again."));
    }
  } catch (const std::exception& error) {
    failure = QString::fromStdString(error.what());
  }
  if (failure) TLOG(lcAccounts, QStringLiteral("Error during validation: ") + *failure);
  if (!self) co_return;
  // failure and rejection never both hold a value. After a success, neither is set, and the error
  // text stays cleared from the start of the submit.
  update([this, failure, rejection]() {
    if (failure) _errorText = QStringLiteral("Failed to validate code. Please try again.");
    if (rejection) _errorText = rejection;
    _busy = false;
  });
}

}  // namespace tavrello

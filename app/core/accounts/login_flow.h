#pragma once

#include "core/accounts/account_services.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace tavrello {

// What the login form's widgets do for its flow.
class LoginFormView {
 public:
  virtual ~LoginFormView() = default;
  // Busy or the error text changed.
  virtual void render() = 0;
  virtual QCoro::Task<bool> confirm(QString title, QString text, QString yes, QString no) = 0;
  // Shows the validation screen for `username`; completes with its result once it has closed.
  virtual QCoro::Task<std::optional<QString>> openValidation(QString username, ValidationCallback onValidated) = 0;
  virtual void closeValidation(std::optional<QString> result) = 0;
  virtual void closeSheet() = 0;
};

// The login form: user name → confirmation → code sent → validation → signaling registration,
// history sync and the shell's login.
class LoginFlow : public QObject {
  Q_OBJECT
 public:
  LoginFlow(AccountServices services, LoginCallback onLogin, std::optional<QString> startupError,
            LoginFormView& view, QObject* parent = nullptr);

  bool busy() const { return _busy; }
  const std::optional<QString>& errorText() const { return _errorText; }
  // Every edit of the field; any edit clears the error text.
  void setUsername(const QString& text);
  // "Continue" or Enter; completes when the whole attempt is over.
  QCoro::Task<void> submit();

 private:
  QCoro::Task<void> _handleSubmit();
  void update(std::function<void()> change);

  AccountServices _services;
  LoginCallback _onLogin;
  LoginFormView& _view;
  QString _username;
  bool _busy = false;
  std::optional<QString> _errorText;
};

}  // namespace tavrello

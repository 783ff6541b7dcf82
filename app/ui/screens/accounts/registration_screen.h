/*
 * Declares the create-account screen: a QWidget that privately implements RegistrationView. The
 * view overrides are private, so they are reached only through that interface, by the flow that
 * holds it.
 */
#pragma once

#include "core/accounts/registration_flow.h"
#include "ui/screens/accounts/account_screens.h"
#include "ui/screens/accounts/validation_code_screen.h"

#include <QPointer>
#include <QWidget>

class QPushButton;

namespace tavrello {

class ErrorBox;
class FilledButton;
class RoundedTextField;
class ValidationCodeScreen;

// "Create Account": user name, e-mail and an optional avatar picture.
class RegistrationScreen : public QWidget, private RegistrationView {
  Q_OBJECT
 public:
  RegistrationScreen(const AccountScreensContext& context, LoginCallback onLogin, QWidget* parent = nullptr);
  RegistrationFlow& flow() { return *_flow; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void render() override;
  QCoro::Task<bool> confirm(QString title, QString text, QString yes, QString no) override;
  QCoro::Task<std::optional<QString>> chooseSuggestion(QStringList suggestions) override;
  QCoro::Task<std::optional<QString>> openValidation(QString username, ValidationCallback onValidated) override;
  void closeValidation(std::optional<QString> result) override;
  void closeScreen() override;
  void showSnack(QString text) override;
  void setUsernameField(QString text) override;

  AccountScreensContext _context;
  RegistrationFlow* _flow = nullptr;
  // Declared as a plain QPushButton because AvatarButton lives only in the .cpp. render
  // static_casts it back, which holds because the constructor always creates an AvatarButton.
  QPushButton* _avatar;
  ErrorBox* _error;
  RoundedTextField* _username;
  RoundedTextField* _email;
  FilledButton* _create;
  // Becomes null when the validation screen is deleted, so closeValidation then does nothing.
  QPointer<ValidationCodeScreen> _validation;
};

}  // namespace tavrello

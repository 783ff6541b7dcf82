#pragma once

#include "core/accounts/login_flow.h"
#include "ui/screens/accounts/account_screens.h"
#include "ui/screens/accounts/validation_code_screen.h"
#include "ui/widgets/bottom_sheet.h"

#include <QPointer>
#include <QWidget>

#include <optional>

namespace tavrello {

class BottomSheet;
class ErrorBox;
class FilledButton;
class RoundedTextField;
class ValidationCodeScreen;

// The login form shown in the sheet: the user name and "Continue".
class LoginForm : public QWidget, private LoginFormView {
  Q_OBJECT
 public:
  LoginForm(const AccountScreensContext& context, LoginCallback onLogin, std::optional<QString> errorText,
            QWidget* parent = nullptr);
  LoginFlow& flow() { return *_flow; }

 Q_SIGNALS:
  void finished();  // the login went through: the sheet closes

 private:
  void render() override;
  QCoro::Task<bool> confirm(QString title, QString text, QString yes, QString no) override;
  QCoro::Task<std::optional<QString>> openValidation(QString username, ValidationCallback onValidated) override;
  void closeValidation(std::optional<QString> result) override;
  void closeSheet() override;

  AccountScreensContext _context;
  LoginFlow* _flow = nullptr;
  ErrorBox* _error;
  RoundedTextField* _username;
  FilledButton* _continue;
  QPointer<ValidationCodeScreen> _validation;
};

// The first screen a logged-out user sees: "Sign Up" and "Login".
class LoginScreen : public QWidget {
  Q_OBJECT
 public:
  LoginScreen(AccountScreensContext context, LoginCallback onLogin, std::optional<QString> errorText,
              QWidget* parent = nullptr);

  // Opens the login form in its sheet (what "Login" does); returns the sheet.
  BottomSheet* openLoginSheet();
  void openRegistration();
  BottomSheet* sheet() const { return _sheet; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  AccountScreensContext _context;
  LoginCallback _onLogin;
  std::optional<QString> _errorText;
  QPointer<BottomSheet> _sheet;
};

}  // namespace tavrello

#pragma once

#include "core/accounts/account_services.h"
#include "core/util/avatar_image.h"
#include "platform/clock.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

namespace tavrello {

class FilePicker;

class RegistrationView {
 public:
  virtual ~RegistrationView() = default;
  // Busy, the error text, the field messages or the avatar changed.
  virtual void render() = 0;
  virtual QCoro::Task<bool> confirm(QString title, QString text, QString yes, QString no) = 0;
  // The "Username Taken" dialog; the chosen suggestion, or nothing.
  virtual QCoro::Task<std::optional<QString>> chooseSuggestion(QStringList suggestions) = 0;
  virtual QCoro::Task<std::optional<QString>> openValidation(QString username, ValidationCallback onValidated) = 0;
  virtual void closeValidation(std::optional<QString> result) = 0;
  // Closes the registration screen itself.
  virtual void closeScreen() = 0;
  // A transient bar at the bottom of the window.
  virtual void showSnack(QString text) = 0;
  // Puts a picked suggestion into the user-name field.
  virtual void setUsernameField(QString text) = 0;
};

// The registration screen's logic: field rules, the avatar picture, the submission with its
// confirmation, the taken-name suggestions and the hand-over to the validation screen.
class RegistrationFlow : public QObject {
  Q_OBJECT
 public:
  RegistrationFlow(AccountServices services, LoginCallback onLogin, FilePicker& picker, RegistrationView& view,
                   Clock& clock = Clock::instance(), QObject* parent = nullptr);

  // The field messages (absent when the text passes).
  static std::optional<QString> usernameError(const QString& text);
  static std::optional<QString> emailError(const QString& text);

  void setUsername(const QString& text) { _username = text; }
  void setEmail(const QString& text) { _email = text; }
  bool busy() const { return _busy; }
  const std::optional<QString>& errorText() const { return _errorText; }
  // Shown under the fields after a submission found them invalid.
  const std::optional<QString>& usernameMessage() const { return _usernameMessage; }
  const std::optional<QString>& emailMessage() const { return _emailMessage; }
  const std::optional<ProcessedAvatar>& avatar() const { return _avatar; }

  QCoro::Task<void> pickImage();
  QCoro::Task<void> submit();

 private:
  static bool _isValidUsername(const QString& text);
  static bool _isValidEmail(const QString& text);
  QCoro::Task<void> _pickImage();
  QCoro::Task<void> _handleSubmit();
  QCoro::Task<void> _showUsernameSuggestionsDialog(QStringList suggestions);
  void update(std::function<void()> change);

  AccountServices _services;
  LoginCallback _onLogin;
  FilePicker& _picker;
  RegistrationView& _view;
  Clock& _clock;
  QString _username;
  QString _email;
  bool _busy = false;
  std::optional<QString> _errorText;
  std::optional<QString> _usernameMessage;
  std::optional<QString> _emailMessage;
  std::optional<ProcessedAvatar> _avatar;
};

}  // namespace tavrello

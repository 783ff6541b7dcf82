#pragma once

#include "core/accounts/validation_flow.h"
#include "core/util/async.h"
#include "ui/screens/accounts/account_screens.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace tavrello {

class ErrorBox;
class FilledButton;
class RoundedTextField;

// Takes the e-mailed code; closes with the device UUID, or with nothing when the user gives up.
class ValidationCodeScreen : public QWidget, private ValidationView {
  Q_OBJECT
 public:
  ValidationCodeScreen(const AccountScreensContext& context, QString username, ValidationCallback onValidated,
                       QWidget* parent = nullptr);
  ~ValidationCodeScreen() override;

  ValidationFlow& flow() { return *_flow; }
  // Completes once the screen has closed, with its result.
  QCoro::Task<std::optional<QString>> result();
  void close(std::optional<QString> result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void render() override;

  ValidationFlow* _flow = nullptr;
  RoundedTextField* _code;
  ErrorBox* _error;
  FilledButton* _validate;
  QPushButton* _askAgain;
  Completion<std::optional<QString>> _result;
};

}  // namespace tavrello

#pragma once

#include "core/calls/callback_dialog.h"

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tavrello {

// One dialog for both sides of a callback request: compose (edit and "Send") or received
// (read-only and "Call").
class CallbackRequestDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMaxLength = 140;
  static constexpr char kDefaultMessage[] = "Please call me back when you get a chance.";

  explicit CallbackRequestDialog(CallbackDialogRequest request, QWidget* parent = nullptr);

  QString titleText() const;
  QString messageText() const;
  bool mainButtonEnabled() const;
  QString errorText() const;

 private:
  void onTextChanged();
  void onMain();

  CallbackDialogRequest _request;
  QLabel* _title;
  QPlainTextEdit* _message;
  QLabel* _counter;
  QLabel* _error;
  QPushButton* _cancel;
  QPushButton* _main;
};

}  // namespace tavrello

#pragma once

#include "core/chat/chat_controller.h"
#include "ui/widgets/dialog.h"

#include <QDialog>
#include <QImage>

#include <QCoro/QCoroTask>

class QCheckBox;
class QLabel;

namespace tavrello {

class Spinner;

// "End Call": Cancel / End Call and a "Do not ask again" box.
class EndCallDialog : public QDialog {
  Q_OBJECT

 public:
  explicit EndCallDialog(QWidget* parent);

  // Opens the dialog and waits for it; none when it was dismissed without a button.
  static QCoro::Task<std::optional<chat::HangupConfirmation>> ask(QWidget* parent);

  QCheckBox* doNotAskAgain() const { return _checkBox; }
  std::optional<chat::HangupConfirmation> answer() const { return _answer; }

 private:
  QCheckBox* _checkBox;
  std::optional<chat::HangupConfirmation> _answer;
};

// "Compare this code with <peer>: 123 456 789 012", what a match means, and Close.
class VerificationCodeDialog : public Dialog {
  Q_OBJECT

 public:
  VerificationCodeDialog(const QString& peer, const QString& code, QWidget* parent);
};

// The contact's picture, enlarged, over the whole window.
class EnlargedAvatarDialog : public QDialog {
  Q_OBJECT

 public:
  EnlargedAvatarDialog(const QString& url, int diameter, QWidget* parent);

  bool isLoading() const { return _loading; }
  bool failed() const { return _failed; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _diameter;
  QImage _image;
  bool _loading = true;
  bool _failed = false;
  Spinner* _spinner;
};

}  // namespace tavrello

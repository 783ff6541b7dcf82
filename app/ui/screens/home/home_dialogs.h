#pragma once

#include <QDialog>
#include <QImage>
#include <QWidget>

#include "ui/widgets/icons.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace tavrello {

class AvatarCircle;
class FilledButton;

// A QR code of `text`, black modules on white, `size` pixels square with `margin` of white around.
QImage qrCodeImage(const QString& text, int size, int margin);

// "Get Tavrello Mobile": the QR code of the download page.
class QrDialog : public QDialog {
  Q_OBJECT
 public:
  QrDialog(const QString& address, QWidget* parent = nullptr);
  const QImage& code() const { return _code; }

 private:
  QImage _code;
};

// "Send Feedback": up to 500 characters, "Send" only with some text and not while sending.
class FeedbackDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxLength = 500;
  using Sender = std::function<QCoro::Task<std::optional<QString>>(QString)>;
  // `onSent` runs after a successful send (the dialog has closed); `onError` with the failure text.
  FeedbackDialog(Sender send, std::function<void()> onSent, std::function<void(QString)> onError,
                 QWidget* parent = nullptr);
  QPlainTextEdit* input() const { return _input; }
  QPushButton* sendButton() const;
  bool sending() const { return _sending; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QCoro::Task<void> send();
  void refresh();

  Sender _send;
  std::function<void()> _onSent;
  std::function<void(QString)> _onError;
  QPlainTextEdit* _input;
  QLabel* _counter;
  QPushButton* _cancel;
  FilledButton* _sendButton;
  bool _sending = false;
  bool _hasText = false;
};

// "How do calls work?": with the two sharing actions.
class CallHelpDialog : public QDialog {
  Q_OBJECT
 public:
  CallHelpDialog(std::function<void()> invite, std::function<void()> shareLink, QWidget* parent = nullptr);
};

// The drawer's contents: the header with the avatar and the user name and the entries; in debug
// mode only "Coming soon...".
class HomeDrawer : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 304;
  HomeDrawer(bool debugMode, const QString& username, QWidget* host);
  // An entry closes the drawer, then runs its action.
  QPushButton* addEntry(const QString& icon, const QString& title, std::function<void()> action);
  void addDivider();
  // Shows the avatar: a photo address (fetched fresh) or the letter on its colour.
  void setAvatar(const QString& letter, const std::optional<QColor>& color, const std::optional<QString>& photo,
                 const QString& storedUrl);
  AvatarCircle* avatar() const { return _avatar; }
  QWidget* panel() const { return _panel; }
  void open();
  void close();
  bool isOpen() const { return isVisible(); }

 Q_SIGNALS:
  void avatarTapped();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* _panel;
  QVBoxLayout* _entries = nullptr;
  AvatarCircle* _avatar = nullptr;
};

}  // namespace tavrello

#include "ui/screens/calls/callback_request_dialog.h"

#include "platform/log.h"
#include "core/util/string_hash.h"
#include "ui/theme.h"
#include "ui/widgets/avatar_circle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QVBoxLayout>

namespace tavrello {

CallbackRequestDialog::CallbackRequestDialog(CallbackDialogRequest request, QWidget* parent)
    : QDialog(parent), _request(std::move(request)) {
  setModal(true);
  const QString title = _request.title.value_or(_request.receivedMode ? QStringLiteral("Callback Request")
                                                                       : QStringLiteral("Request Callback"));
  TLOG(lcCalls, QStringLiteral("** Building callback request dialog with title: ") + title);
  setWindowTitle(title);
  setAccessibleName(title);
  const QString accent = theme::brandColor().name();

  auto* layout = new QVBoxLayout(this);
  auto* titleRow = new QHBoxLayout;
  auto* icon = new QLabel(QString::fromUtf8("\u2197"), this);  // missed outgoing call
  icon->setStyleSheet(QStringLiteral("color: %1; font-size: 22px;").arg(accent));
  _title = new QLabel(title, this);
  QFont titleFont = _title->font();
  titleFont.setPixelSize(20);
  _title->setFont(titleFont);
  titleRow->addWidget(icon);
  titleRow->addWidget(_title, 1);
  layout->addLayout(titleRow);

  auto* userRow = new QHBoxLayout;
  auto* avatar = new AvatarCircle(40, this);
  avatar->setLetter(_request.username.left(1).toUpper());
  avatar->setColor(avatarColorForText(_request.username));
  if (_request.contact && _request.contact->avatarPath) avatar->setImageUrl(*_request.contact->avatarPath);
  auto* name = new QLabel(_request.username, this);
  QFont nameFont = name->font();
  nameFont.setPixelSize(16);
  nameFont.setBold(true);
  name->setFont(nameFont);
  userRow->addWidget(avatar);
  userRow->addWidget(name, 1);
  layout->addLayout(userRow);

  _message = new QPlainTextEdit(this);
  _message->setAccessibleName(QStringLiteral("Message"));
  _message->setPlainText(_request.body.value_or(QString::fromLatin1(kDefaultMessage)).left(kMaxLength));
  _message->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  _message->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _message->setFixedHeight(_message->fontMetrics().lineSpacing() * 3 + 16);
  _message->setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgba(128,128,128,26); border: none; border-radius: 12px; padding: 4px; }"));
  if (_request.receivedMode) {
    _message->setReadOnly(true);
  } else {
    _message->setPlaceholderText(QStringLiteral("Enter your message"));
  }
  layout->addWidget(_message);

  auto* status = new QHBoxLayout;
  _error = new QLabel(this);
  _error->setStyleSheet(QStringLiteral("color: #F44336;"));
  _counter = new QLabel(this);
  status->addWidget(_error, 1);
  status->addWidget(_counter);
  layout->addLayout(status);

  auto* buttons = new QHBoxLayout;
  _cancel = new QPushButton(QStringLiteral("Cancel"), this);
  _cancel->setAccessibleName(QStringLiteral("Cancel"));
  _main = new QPushButton(_request.receivedMode ? QStringLiteral("Call") : QStringLiteral("Send"), this);
  _main->setAccessibleName(_main->text());
  _main->setDefault(true);
  _main->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; font-weight: bold; border-radius: 20px; padding: 8px 20px; }"
                                      "QPushButton:disabled { background: rgba(128,128,128,90); }")
                           .arg(accent));
  buttons->addStretch();
  buttons->addWidget(_cancel);
  buttons->addWidget(_main);
  layout->addLayout(buttons);

  connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(_main, &QPushButton::clicked, this, &CallbackRequestDialog::onMain);
  connect(_message, &QPlainTextEdit::textChanged, this, &CallbackRequestDialog::onTextChanged);
  onTextChanged();
}

void CallbackRequestDialog::onTextChanged() {
  QString text = _message->toPlainText();
  if (text.size() > kMaxLength) {
    // Input beyond the limit is not taken.
    const QSignalBlocker blocker(_message);
    text = text.left(kMaxLength);
    _message->setPlainText(text);
    _message->moveCursor(QTextCursor::End);
  }
  _counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(kMaxLength));
  const bool blank = text.trimmed().isEmpty();
  _error->setText(!_request.receivedMode && blank ? QStringLiteral("Message cannot be empty") : QString());
  _main->setEnabled(_request.receivedMode || !blank);
}

void CallbackRequestDialog::onMain() {
  if (!mainButtonEnabled()) return;
  const QString text = _message->toPlainText().trimmed();
  if (_request.action) _request.action(text);
  accept();
}

QString CallbackRequestDialog::titleText() const { return _title->text(); }
QString CallbackRequestDialog::messageText() const { return _message->toPlainText(); }
bool CallbackRequestDialog::mainButtonEnabled() const { return _main->isEnabled(); }
QString CallbackRequestDialog::errorText() const { return _error->text(); }

}  // namespace tavrello

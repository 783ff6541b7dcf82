/*
 * Shows one modal dialog for a callback request, either composing one or displaying one received,
 * as chosen by the request's receivedMode. The constructor builds the title, the requester's
 * avatar and name, a three-line message box prefilled with the body or a default and cut to
 * kMaxLength, a status row and Cancel plus a main button. onTextChanged keeps the length cap,
 * counter, error text and main button state in step with the message; onMain hands the trimmed
 * message to the request's action and then accepts. The const accessors read back the widgets'
 * current state.
 */
#include "ui/screens/calls/callback_request_dialog.h"

#include "platform/log.h"
#include "core/util/string_hash.h"
#include "ui/theme.h"
#include "ui/widgets/avatar_circle.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/styled.h"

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
  setMinimumWidth(320);
  // An explicit title wins; otherwise the mode picks it, "Callback Request" when received and
  // "Request Callback" when composing.
  const QString title = _request.title.value_or(_request.receivedMode ? QStringLiteral("Callback Request")
                                                                       : QStringLiteral("Request Callback"));
  TLOG(lcCalls, QStringLiteral("** Building callback request dialog with title: ") + title);
  setWindowTitle(title);
  setAccessibleName(title);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 16);
  layout->setSpacing(12);
  auto* titleRow = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(icons::pixmap(QStringLiteral("call_missed_outgoing"), palette().color(QPalette::Highlight), 24));
  _title = makeDialogTitle(title, this);
  titleRow->addWidget(icon);
  titleRow->addWidget(_title, 1);
  layout->addLayout(titleRow);

  auto* userRow = new QHBoxLayout;
  auto* avatar = new AvatarCircle(40, this);
  avatar->setLetter(_request.username.left(1).toUpper());
  avatar->setColor(avatarColorForText(_request.username));
  // A photo is requested only when the request carries a contact with an avatar path; otherwise
  // the letter and colour from the username remain.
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
  // Truncated before display, so a longer supplied body still starts within the 140-character
  // limit.
  _message->setPlainText(_request.body.value_or(QString::fromLatin1(kDefaultMessage)).left(kMaxLength));
  _message->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  _message->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Three lines of the current font plus 16 pixels for padding; a line spacing of 18 gives a fixed
  // height of 70.
  _message->setFixedHeight(_message->fontMetrics().lineSpacing() * 3 + 16);
  _message->setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgba(128,128,128,26); border: none; border-radius: 12px; padding: 4px; }"));
  if (_request.receivedMode) {
    // A received message cannot be edited, and in this mode blank text is still accepted (see
    // onTextChanged).
    _message->setReadOnly(true);
  } else {
    _message->setPlaceholderText(QStringLiteral("Enter your message"));
  }
  layout->addWidget(_message);

  auto* status = new QHBoxLayout;
  _error = new QLabel(this);
  QPalette errorPalette = _error->palette();
  errorPalette.setColor(QPalette::WindowText, theme::dangerColor());
  _error->setPalette(errorPalette);
  _counter = new QLabel(this);
  status->addWidget(_error, 1);
  status->addWidget(_counter);
  layout->addLayout(status);

  auto* buttons = new QHBoxLayout;
  _cancel = makeTextButton(QStringLiteral("Cancel"), this);
  auto* main = new FilledButton(_request.receivedMode ? QStringLiteral("Call") : QStringLiteral("Send"), this, 20, 14);
  main->setMinimumWidth(96);
  main->setMinimumHeight(40);
  _main = main;
  _main->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(_cancel);
  buttons->addWidget(_main);
  layout->addLayout(buttons);

  connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(_main, &QPushButton::clicked, this, &CallbackRequestDialog::onMain);
  connect(_message, &QPlainTextEdit::textChanged, this, &CallbackRequestDialog::onTextChanged);
  // Called once directly so the counter, error and button state match the initial text before any
  // edit.
  onTextChanged();
}

void CallbackRequestDialog::onTextChanged() {
  QString text = _message->toPlainText();
  if (text.size() > kMaxLength) {
    // Input beyond the limit is not taken.
    const QSignalBlocker blocker(_message);
    text = text.left(kMaxLength);
    _message->setPlainText(text);
    // Puts the cursor after the kept text so typing continues at the end.
    _message->moveCursor(QTextCursor::End);
  }
  // The counter reads current over limit, e.g. 12/140; after truncation it shows 140/140.
  _counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(kMaxLength));
  // Whitespace-only text counts as blank.
  const bool blank = text.trimmed().isEmpty();
  _error->setText(!_request.receivedMode && blank ? QStringLiteral("Message cannot be empty") : QString());
  // In compose mode blank text disables Send and shows the error; in received mode Call stays
  // enabled and no error is shown.
  _main->setEnabled(_request.receivedMode || !blank);
}

void CallbackRequestDialog::onMain() {
  // Re-checks the button state, so the action never runs with a blank composed message.
  if (!mainButtonEnabled()) return;
  const QString text = _message->toPlainText().trimmed();
  // The action is optional; without one the dialog still accepts.
  if (_request.action) _request.action(text);
  accept();
}

QString CallbackRequestDialog::titleText() const { return _title->text(); }
QString CallbackRequestDialog::messageText() const { return _message->toPlainText(); }
bool CallbackRequestDialog::mainButtonEnabled() const { return _main->isEnabled(); }
QString CallbackRequestDialog::errorText() const { return _error->text(); }

}  // namespace tavrello

/*
 * Builds the screen where the e-mailed code is entered and makes it the view of a ValidationFlow.
 * Validate and Return send the field's current text to the flow. The ask-again button takes its
 * label and enabled state from the flow on each render. The outcome is delivered through the
 * _result completion. close completes it once and removes the route, and the destructor completes
 * it with nothing, so anyone awaiting result() is resumed even if close was never called.
 */
#include "ui/screens/accounts/validation_code_screen.h"

#include "ui/navigation/navigator.h"
#include "ui/widgets/styled.h"

#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavrello {

ValidationCodeScreen::ValidationCodeScreen(const AccountScreensContext& context, QString username,
                                           ValidationCallback onValidated, QWidget* parent)
    : QWidget(parent),
      _code(new RoundedTextField(QStringLiteral("Validation Code"), QString(), this)),
      _error(new ErrorBox(this)),
      _validate(new FilledButton(QStringLiteral("Validate"), this)),
      _askAgain(new QPushButton(this)) {
  setObjectName(QStringLiteral("validationCodeScreen"));
  // Fills its palette background so the screen is opaque over whatever lies beneath it.
  setAutoFillBackground(true);

  auto* outer = new QHBoxLayout(this);
  auto* column = new QWidget(this);
  column->setMaximumWidth(400);
  outer->addWidget(column);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(0);
  layout->addStretch(1);
  auto* title = new QLabel(QStringLiteral("Enter Validation Code"), column);
  title->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold;"));
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  layout->addSpacing(10);
  // Names the account in the message so the user knows which e-mail to check.
  auto* explanation = new QLabel(QStringLiteral("A validation code has been sent to the email associated with ") +
                                     username +
                                     QStringLiteral(". If you no longer have access to this email, please create a new account."),
                                 column);
  explanation->setObjectName(QStringLiteral("validationExplanation"));
  explanation->setWordWrap(true);
  explanation->setAlignment(Qt::AlignCenter);
  explanation->setStyleSheet(QStringLiteral("color: #757575; font-size: 14px;"));
  layout->addWidget(explanation);
  layout->addSpacing(10);
  layout->addWidget(_error);
  layout->addSpacing(20);
  _code->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
  _code->edit()->setObjectName(QStringLiteral("codeField"));
  layout->addWidget(_code);
  layout->addSpacing(20);
  _validate->setObjectName(QStringLiteral("validateButton"));
  _validate->setMinimumHeight(50);
  layout->addWidget(_validate);
  layout->addSpacing(16);
  _askAgain->setObjectName(QStringLiteral("askAgainButton"));
  _askAgain->setFlat(true);
  _askAgain->setCursor(Qt::PointingHandCursor);
  // Styled as a flat text link; the disabled rule greys it while the flow does not allow another
  // request.
  _askAgain->setStyleSheet(QStringLiteral("QPushButton { border: none; color: palette(highlight); font-size: 14px; padding: 8px; }"
                                          "QPushButton:disabled { color: palette(mid); }"));
  layout->addWidget(_askAgain, 0, Qt::AlignHCenter);
  // The larger stretch below sits the content above the vertical middle.
  layout->addStretch(2);

  // Created after the widgets: creating it may already render.
  _flow = new ValidationFlow(context.services, std::move(username), std::move(onValidated), *this, *context.clock, this);
  // Reads the field when the submit happens rather than tracking edits, so the flow sees the text
  // as it is at that moment.
  const auto submit = [this]() { _flow->submit(_code->text()); };  // the flow awaits its own steps
  connect(_validate, &QPushButton::clicked, this, submit);
  connect(_code->edit(), &QLineEdit::returnPressed, this, submit);
  connect(_askAgain, &QPushButton::clicked, this, [this]() { _flow->askAgain(); });
  render();
}

// Completes with nullopt on destruction so a task awaiting result() does not wait forever when the
// screen goes away without close.
ValidationCodeScreen::~ValidationCodeScreen() { _result.complete(std::nullopt); }

// Awaits the screen's completion and returns its value: whatever close was given, or nullopt from
// the destructor.
QCoro::Task<std::optional<QString>> ValidationCodeScreen::result() {
  Completion<std::optional<QString>> result = _result;
  co_return co_await result;
}

// The isDone guard makes later calls no-ops, so the route is removed and the result is delivered
// only once.
void ValidationCodeScreen::close(std::optional<QString> result) {
  if (_result.isDone()) return;
  if (Navigator* navigator = Navigator::of(this)) navigator->removeRoute(this);
  _result.complete(std::move(result));
}

// Focus goes to the code only when the field is enabled, since a disabled field while busy cannot
// take it.
void ValidationCodeScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The code is what the user came to type: the keyboard (and a screen reader) start there.
  if (_code->isEnabled()) _code->edit()->setFocus(Qt::OtherFocusReason);
}

// Disables input and Validate while the flow is busy and shows "Validating...". The ask-again text
// and state come from the flow, with accessible names following the labels.
void ValidationCodeScreen::render() {
  const bool busy = _flow->busy();
  _error->setError(_flow->errorText());
  _code->setEnabled(!busy);
  _validate->setEnabled(!busy);
  _validate->setText(busy ? QStringLiteral("Validating...") : QStringLiteral("Validate"));
  _validate->setAccessibleName(_validate->text());
  _askAgain->setText(_flow->askAgainText());
  _askAgain->setAccessibleName(_askAgain->text());
  _askAgain->setEnabled(_flow->askAgainEnabled());
}

}  // namespace tavrello

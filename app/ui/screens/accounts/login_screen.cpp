/*
 * Provides the logged-out welcome page and the login form it opens. LoginScreen shows "Sign Up",
 * which pushes a RegistrationScreen, and "Login", which puts a new LoginForm inside a BottomSheet.
 * The form owns a LoginFlow and is that flow's view. Username edits and submits go to the flow,
 * and the flow calls back into render, confirm, openValidation, closeValidation and closeSheet. A
 * ValidationCodeScreen opened for the flow reports back through its result task, and closeSheet
 * leads to the sheet being dismissed.
 */
#include "ui/screens/accounts/login_screen.h"

#include "ui/navigation/navigator.h"
#include "ui/screens/accounts/registration_screen.h"
#include "ui/screens/accounts/validation_code_screen.h"
#include "ui/widgets/bottom_sheet.h"
#include "ui/widgets/dialog.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/styled.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tavrello {

// Every widget is built in the initializer list, and the flow is created only after the layout
// exists. Render, which the flow calls back, reads both the flow and these widgets.
LoginForm::LoginForm(const AccountScreensContext& context, LoginCallback onLogin, std::optional<QString> errorText,
                     QWidget* parent)
    : QWidget(parent),
      _context(context),
      _error(new ErrorBox(this)),
      _username(new RoundedTextField(QStringLiteral("Username"), QStringLiteral("(3-16 characters)"), this)),
      _continue(new FilledButton(QStringLiteral("Continue"), this)) {
  setObjectName(QStringLiteral("loginForm"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(0);
  layout->addSpacing(20);
  auto* title = new QLabel(QStringLiteral("Login"), this);
  title->setStyleSheet(QStringLiteral("color: #424242; font-size: 24px; font-weight: bold;"));
  layout->addWidget(title);
  layout->addSpacing(8);
  auto* subtitle = new QLabel(QStringLiteral("Enter your username to continue"), this);
  subtitle->setStyleSheet(QStringLiteral("color: #757575; font-size: 16px;"));
  layout->addWidget(subtitle);
  // Read (and reached) in the order they are seen: the heading before the form it heads.
  title->stackUnder(_error);
  subtitle->stackUnder(_error);
  layout->addSpacing(16);
  layout->addWidget(_error);
  layout->addSpacing(20);
  // openLoginSheet finds this editor by the name "usernameField" to focus it, so renaming it
  // leaves that lookup empty.
  _username->edit()->setObjectName(QStringLiteral("usernameField"));
  // Keeps the input method from capitalising or predicting, so the name reaches the flow exactly
  // as typed.
  _username->edit()->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  layout->addWidget(_username);
  layout->addSpacing(20);
  _continue->setObjectName(QStringLiteral("continueButton"));
  _continue->setMinimumSize(160, 48);
  layout->addWidget(_continue, 0, Qt::AlignHCenter);
  layout->addStretch(1);

  // The form passes itself as the flow's view. It is also the flow's QObject parent, so the flow
  // is destroyed with the form.
  _flow = new LoginFlow(_context.services, std::move(onLogin), std::move(errorText), *this, this);
  // textEdited fires only for edits the user makes, not for programmatic setText, so only typed
  // changes reach the flow.
  connect(_username->edit(), &QLineEdit::textEdited, this, [this](const QString& text) { _flow->setUsername(text); });
  const auto submit = [this]() { _flow->submit(); };  // the flow awaits its own steps
  // The button and Return in the username field both start the same submit.
  connect(_continue, &QPushButton::clicked, this, submit);
  connect(_username->edit(), &QLineEdit::returnPressed, this, submit);
  render();
}

// Mirrors the flow's state. While busy, the field and the button are disabled, the button shows
// its busy look and its accessible name becomes "Connecting".
void LoginForm::render() {
  const bool busy = _flow->busy();
  _error->setError(_flow->errorText());
  _username->setEnabled(!busy);
  _continue->setEnabled(!busy);
  _continue->setBusy(busy);
  _continue->setAccessibleName(busy ? QStringLiteral("Connecting") : QStringLiteral("Continue"));
}

// Asks the question modally over the top-level window; the task resolves to the user's answer from
// Dialog::ask.
QCoro::Task<bool> LoginForm::confirm(QString title, QString text, QString yes, QString no) {
  return Dialog::ask(window(), std::move(title), std::move(text), std::move(yes), std::move(no));
}

// Inside a Navigator the validation screen is pushed as a route; otherwise it opens as its own
// window. The QPointer lets closeValidation notice a screen that is already gone. The returned
// task finishes when that screen closes.
QCoro::Task<std::optional<QString>> LoginForm::openValidation(QString username, ValidationCallback onValidated) {
  auto* screen = new ValidationCodeScreen(_context, std::move(username), std::move(onValidated));
  _validation = screen;
  if (Navigator* navigator = Navigator::of(this)) {
    navigator->push(screen);
  } else {
    screen->show();
  }
  return screen->result();
}

// Does nothing once the validation screen has been deleted, because the QPointer is then null.
void LoginForm::closeValidation(std::optional<QString> result) {
  if (_validation) _validation->close(std::move(result));
}

// openLoginSheet connects finished to the sheet's dismiss, so this closes the sheet that holds the
// form.
void LoginForm::closeSheet() { Q_EMIT finished(); }

// Keeps the context, callback and start-up error so that each later form and registration screen
// is built from them.
LoginScreen::LoginScreen(AccountScreensContext context, LoginCallback onLogin, std::optional<QString> errorText,
                         QWidget* parent)
    : QWidget(parent), _context(std::move(context)), _onLogin(std::move(onLogin)), _errorText(std::move(errorText)) {
  setObjectName(QStringLiteral("loginScreen"));
  prefetchCoverPicture(QStringLiteral(":/assets/dark_bg.png"));  // decoded while the rest is built

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  // Stop here has an existing comment; the area's own transparency follows.
  scroll->setFocusPolicy(Qt::NoFocus);  // not a stop of its own: Tab goes to its controls, which scroll into view
  scroll->setFrameShape(QFrame::NoFrame);
  // Makes the scroll area and its viewport transparent so the cover picture painted by paintEvent
  // shows behind the content.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  outer->addWidget(scroll);
  auto* page = new QWidget(scroll);
  scroll->setWidget(page);
  auto* center = new QHBoxLayout(page);
  auto* column = new QWidget(page);
  // Caps the content column at 400 pixels; the horizontal layout centres it on wider windows.
  column->setMaximumWidth(400);
  center->addWidget(column);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(20, 0, 20, 0);
  layout->setSpacing(0);
  // Paired with the stretch at the end, this centres the block vertically. The 120-pixel spacing
  // below the buttons lifts it above the middle.
  layout->addStretch(1);
  layout->addSpacing(20);
  auto* icon = new QLabel(column);
  const QString artwork = QStringLiteral(":/assets/ic_launcher_foreground.png");
  // Kept after the first start: decoding the artwork costs the first screen 6-7 ms.
  const QImage logo = keptDrawing(QStringLiteral("welcome-logo"), artwork, QSize(120, 120), [&artwork]() {
    // Runs only when no kept drawing exists for this key and size. It fits the artwork into
    // 120x120 keeping its proportions, then converts it to premultiplied ARGB for painting onto.
    QImage tinted = loadPicture(artwork)
                        .scaled(120, 120, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Tinted light grey, keeping the artwork's shape.
    QPainter tint(&tinted);
    // SourceIn replaces each pixel's colour with the fill colour but keeps that pixel's alpha, so
    // transparent parts stay transparent.
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(tinted.rect(), QColor::fromRgba(0xFFBDBDBDu));
    tint.end();
    return tinted;
  });
  icon->setPixmap(QPixmap::fromImage(logo));
  icon->setFixedSize(120, 120);
  layout->addWidget(icon, 0, Qt::AlignHCenter);
  layout->addSpacing(24);
  auto* welcome = new QLabel(QStringLiteral("Welcome to Tavrello"), column);
  welcome->setStyleSheet(QStringLiteral("color: white; font-size: 28px; font-weight: bold;"));
  welcome->setAlignment(Qt::AlignCenter);
  layout->addWidget(welcome);
  layout->addSpacing(16);
  auto* tagline = new QLabel(QStringLiteral("Fast & Furious Secure Messaging"), column);
  tagline->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 179); font-size: 16px;"));
  tagline->setAlignment(Qt::AlignCenter);
  layout->addWidget(tagline);
  layout->addSpacing(40);
  auto* signUp = new FilledButton(QStringLiteral("Sign Up"), column, 16, 18);
  signUp->setObjectName(QStringLiteral("signUpButton"));
  signUp->setFixedHeight(56);
  layout->addWidget(signUp);
  layout->addSpacing(16);
  auto* login = new OutlinedButton(QStringLiteral("Login"), Qt::white, column, 16, 18);
  login->setObjectName(QStringLiteral("loginButton"));
  login->setFixedHeight(56);
  login->setStyleSheet(QStringLiteral("color: white;"));
  layout->addWidget(login);
  layout->addSpacing(120);
  layout->addStretch(1);

  connect(signUp, &QPushButton::clicked, this, &LoginScreen::openRegistration);
  // The lambda discards the sheet pointer that openLoginSheet returns.
  connect(login, &QPushButton::clicked, this, [this]() { openLoginSheet(); });
}

// While a sheet is alive, repeated taps return it instead of stacking a second one. The QPointer
// becomes null once the sheet is destroyed, so the next tap builds a new one.
BottomSheet* LoginScreen::openLoginSheet() {
  if (_sheet) return _sheet;
  // Each opening makes a new form, starting from the shell's start-up error.
  auto* form = new LoginForm(_context, _onLogin, _errorText);
  _sheet = new BottomSheet(this, form);
  _sheet->setAccessibleName(QStringLiteral("Login"));
  // A completed login makes the form emit finished, which dismisses the sheet.
  connect(form, &LoginForm::finished, _sheet.data(), &BottomSheet::dismiss);
  // Puts the keyboard in the username field straight away, using the object name LoginForm gave
  // its editor.
  form->findChild<QLineEdit*>(QStringLiteral("usernameField"))->setFocus();
  return _sheet;
}

// Builds a new RegistrationScreen on each tap, sharing the context and login callback. It is
// pushed onto the Navigator when there is one, or shown as its own window.
void LoginScreen::openRegistration() {
  auto* screen = new RegistrationScreen(_context, _onLogin);
  if (Navigator* navigator = Navigator::of(this)) {
    navigator->push(screen);
  } else {
    screen->show();
  }
}

// The solid fill covers the widget first, so the area is never left unpainted; the cover picture
// prefetched in the constructor is then drawn over the whole rect.
void LoginScreen::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0x10, 0x18, 0x20));
  paintCoverPicture(painter, QStringLiteral(":/assets/dark_bg.png"), rect());
}

}  // namespace tavrello

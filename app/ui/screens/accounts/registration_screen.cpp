/*
 * Builds the create-account screen and makes it the view of a RegistrationFlow. Field changes,
 * avatar taps and submits are forwarded to the flow. The flow drives the screen back through
 * render, dialogs, username suggestions, the validation screen, notices and closing. The
 * validation screen is pushed onto the Navigator and its result task is handed to the flow.
 * AvatarButton, local to this file, draws the chosen picture clipped to a circle.
 */
#include "ui/screens/accounts/registration_screen.h"

#include "ui/navigation/navigator.h"
#include "ui/screens/accounts/validation_code_screen.h"
#include "ui/widgets/dialog.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/styled.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tavrello {
namespace {

// The round picture button: the processed avatar, or an add-a-photo sign on light grey.
class AvatarButton : public QPushButton {
 public:
  // The fixed square size makes the ellipse in paintEvent a true circle.
  explicit AvatarButton(QWidget* parent) : QPushButton(parent) {
    setFixedSize(160, 160);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("Choose avatar picture"));
  }
  // An empty path clears the picture and brings back the placeholder. A path that fails to load
  // also gives a null image, so it shows the same placeholder.
  void setPicture(const QString& path) {
    _picture = path.isEmpty() ? QImage() : QImage(path);
    update();
  }
  bool hasPicture() const { return !_picture.isNull(); }

 protected:
  // The grey disc is always painted. A picture is clipped to that circle and stretched to the full
  // rect, without keeping its proportions.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(QRectF(rect()));
    painter.fillPath(circle, QColor::fromRgba(0xFFE0E0E0u));
    if (!_picture.isNull()) {
      painter.setClipPath(circle);
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      painter.drawImage(rect(), _picture);
      return;
    }
    // "Add a photo", 40 pixels, grey.
    icons::paint(painter, QStringLiteral("add_a_photo"), QColor(0x75, 0x75, 0x75),
                 QRectF(QPointF(rect().center()) - QPointF(20, 20), QSizeF(40, 40)));
  }

 private:
  QImage _picture;
};

}  // namespace

RegistrationScreen::RegistrationScreen(const AccountScreensContext& context, LoginCallback onLogin, QWidget* parent)
    : QWidget(parent),
      _context(context),
      _avatar(new AvatarButton(this)),
      _error(new ErrorBox(this)),
      _username(new RoundedTextField(QStringLiteral("Username"), QStringLiteral("3-16 characters"), this)),
      _email(new RoundedTextField(QStringLiteral("Email"), QStringLiteral("name@example.com"), this)),
      _create(new FilledButton(QStringLiteral("Create Account"), this)) {
  setObjectName(QStringLiteral("registrationScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // The title bar lies over the content, transparent and without shadow.
  const TitleBar bar = makeTitleBar(QStringLiteral("Create Account"), this, Qt::white);
  // Kept so the back button can be wired to closeScreen once the flow exists.
  QAbstractButton* back = bar.back;
  outer->addWidget(bar.bar);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  // Stretch factor 1 gives the scroll area all the height left below the title bar.
  outer->addWidget(scroll, 1);
  auto* page = new QWidget(scroll);
  scroll->setWidget(page);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(0);
  layout->addStretch(1);
  _avatar->setObjectName(QStringLiteral("avatarButton"));
  layout->addWidget(_avatar, 0, Qt::AlignHCenter);
  layout->addSpacing(50);
  layout->addWidget(_error);
  layout->addSpacing(20);
  _username->edit()->setObjectName(QStringLiteral("usernameField"));
  layout->addWidget(_username);
  layout->addSpacing(16);
  _email->edit()->setObjectName(QStringLiteral("emailField"));
  _email->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  layout->addWidget(_email);
  layout->addSpacing(20);
  _create->setObjectName(QStringLiteral("createAccountButton"));
  _create->setMinimumHeight(50);
  layout->addWidget(_create);
  layout->addSpacing(18);
  auto* note = new QLabel(QStringLiteral("Your username and avatar will\nbe visible to other users."), page);
  note->setAlignment(Qt::AlignCenter);
  note->setStyleSheet(QStringLiteral("color: #757575; font-size: 12px;"));
  layout->addWidget(note);
  layout->addStretch(1);
  // White text stands out against the dark background drawn by paintEvent.
  for (RoundedTextField* field : {_username, _email}) field->setTextColor(Qt::white);

  // Dereferences the context's picker and clock, so the context must carry both. Parenting the
  // flow to the screen ties the flow's lifetime to it.
  _flow = new RegistrationFlow(_context.services, std::move(onLogin), *_context.picker, *this, *_context.clock, this);
  // textChanged, unlike the login form's textEdited, also fires for setText. A name the flow puts
  // in through setUsernameField therefore comes back to it as well.
  connect(_username->edit(), &QLineEdit::textChanged, this, [this](const QString& text) { _flow->setUsername(text); });
  connect(_email->edit(), &QLineEdit::textChanged, this, [this](const QString& text) { _flow->setEmail(text); });
  connect(_avatar, &QPushButton::clicked, this, [this]() { _flow->pickImage(); });
  const auto submit = [this]() { _flow->submit(); };  // the flow awaits its own steps
  connect(_create, &QPushButton::clicked, this, submit);
  connect(_username->edit(), &QLineEdit::returnPressed, this, submit);
  connect(_email->edit(), &QLineEdit::returnPressed, this, submit);
  // Back asks the screen to close itself, which removes its route when it sits in a Navigator.
  connect(back, &QAbstractButton::clicked, this, [this]() { closeScreen(); });
  render();
}

// Pulls all visible state from the flow: the error, per-field messages, busy-disabled inputs and
// the button label. The avatar image is reloaded from the flow's path on each call, or cleared
// when there is none.
void RegistrationScreen::render() {
  const bool busy = _flow->busy();
  _error->setError(_flow->errorText());
  _username->setMessage(_flow->usernameMessage());
  _email->setMessage(_flow->emailMessage());
  _username->setEnabled(!busy);
  _email->setEnabled(!busy);
  _create->setEnabled(!busy);
  _create->setText(busy ? QStringLiteral("Creating Account...") : QStringLiteral("Create Account"));
  // Keeps the accessible name in step with the label, including "Creating Account..." while busy.
  _create->setAccessibleName(_create->text());
  static_cast<AvatarButton*>(_avatar)->setPicture(_flow->avatar() ? _flow->avatar()->path : QString());
}

QCoro::Task<bool> RegistrationScreen::confirm(QString title, QString text, QString yes, QString no) {
  return Dialog::ask(window(), std::move(title), std::move(text), std::move(yes), std::move(no));
}

// Shows the suggestions under a fixed title and message, together with a "Try Different Username"
// choice; the task yields what Dialog::choose returns.
QCoro::Task<std::optional<QString>> RegistrationScreen::chooseSuggestion(QStringList suggestions) {
  return Dialog::choose(window(), QStringLiteral("Username Taken"),
                        QStringLiteral("This username is already taken. Would you like to use one of these suggestions?"),
                        std::move(suggestions), QStringLiteral("Try Different Username"));
}

// Works the same way as the login form's version: push onto the Navigator, or show as its own
// window; then hand back the screen's result task.
QCoro::Task<std::optional<QString>> RegistrationScreen::openValidation(QString username, ValidationCallback onValidated) {
  auto* screen = new ValidationCodeScreen(_context, std::move(username), std::move(onValidated));
  _validation = screen;
  if (Navigator* navigator = Navigator::of(this)) {
    navigator->push(screen);
  } else {
    screen->show();
  }
  return screen->result();
}

void RegistrationScreen::closeValidation(std::optional<QString> result) {
  if (_validation) _validation->close(std::move(result));
}

// Outside a Navigator this does nothing, so a standalone registration window stays open.
void RegistrationScreen::closeScreen() {
  if (Navigator* navigator = Navigator::of(this)) navigator->removeRoute(this);
}

// Flow messages appear as failure notices; without a Navigator they are not shown.
void RegistrationScreen::showSnack(QString text) {
  if (Navigator* navigator = Navigator::of(this)) navigator->showNotice(text, NoticeKind::failure);
}

// setText also fires textChanged, which hands the new name back to the flow.
void RegistrationScreen::setUsernameField(QString text) { _username->setText(text); }

// The background is loaded once, on the first paint. It is drawn at 60% opacity, scaled to cover
// the widget and centred, with any overflow cropped. For example, a 1000x1000 image on a 400x800
// widget becomes 800x800 drawn at x = -200.
void RegistrationScreen::paintEvent(QPaintEvent*) {
  static const QImage background(QStringLiteral(":/assets/home_dark_bg.png"));
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0x0F, 0x14, 0x18));
  if (background.isNull()) return;
  painter.setOpacity(0.6);
  const QSize scaled = background.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
  painter.drawImage(QRect(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled), background);
}

}  // namespace tavrello

/*
 * Builds the scrollable About page. A title bar's back button closes it; below come the logo, the
 * name, a version derived from device info, and then cards with the description, legal links and
 * contact links. A footer is made from the injected clock's time. Every link row goes through
 * _launchUrl, which calls the injected launcher, or QDesktopServices when none was given. On
 * failure, _launchUrl logs the error and remembers kLaunchFailed. It then shows that text as a
 * failure notice on the enclosing navigator, or else on the one held by navigatorKey.
 */
#include "ui/screens/about/about_screen.h"

#include "core/settings/settings_choices.h"
#include "platform/device_info.h"
#include "platform/log.h"
#include "ui/navigation/navigator.h"
#include "ui/widgets/styled.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace tavrello {

namespace {

QFrame* card(QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QStringLiteral("aboutCard"));
  // The id selector styles only the frame named aboutCard, so border and radius are not passed
  // down to the widgets inside.
  frame->setStyleSheet(QStringLiteral(
      "#aboutCard { background: palette(base); border: 1px solid rgba(128, 128, 128, 50); "
      "border-radius: 12px; }"));
  return frame;
}

// A tappable row of a card: icon, title, optional subtitle, forward arrow.
QPushButton* linkRow(QWidget* parent, const QString& icon, const QString& title, const QString& subtitle) {
  auto* row = new QPushButton(parent);
  row->setFlat(true);
  row->setCursor(Qt::PointingHandCursor);
  // The button has no text of its own, since its contents are child labels, so the title is given
  // as its accessible name.
  row->setAccessibleName(title);
  // Example: a row without a subtitle is at least 48 px high, and one with a subtitle at least 60
  // px.
  row->setMinimumHeight(subtitle.isEmpty() ? 48 : 60);
  row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; padding: 0; border-radius: 12px; }"
                                   "QPushButton:focus, QPushButton:hover { background: rgba(128, 128, 128, 30); }"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(16, 6, 16, 6);
  if (!icon.isEmpty()) {
    // The icon takes the row palette's Highlight colour, while the arrow keeps IconLabel's own
    // colouring.
    layout->addWidget(new IconLabel(icon, 24, row, row->palette().color(QPalette::Highlight)));
    layout->addSpacing(12);
  }
  auto* texts = new QVBoxLayout();
  auto* t = new QLabel(title, row);
  t->setStyleSheet(QStringLiteral("font-size: 16px;"));
  // The labels let mouse events through, so a click on the text still reaches the button.
  t->setAttribute(Qt::WA_TransparentForMouseEvents);
  texts->addWidget(t);
  if (!subtitle.isEmpty()) {
    auto* s = new QLabel(subtitle, row);
    s->setStyleSheet(QStringLiteral("font-size: 13px; color: palette(mid);"));
    s->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(s);
  }
  // The stretch factor 1 gives the texts the spare width and pushes the arrow to the right edge.
  layout->addLayout(texts, 1);
  auto* arrow = new IconLabel(QStringLiteral("chevron_right"), 20, row);
  layout->addWidget(arrow);
  return row;
}

}  // namespace

AboutScreen::AboutScreen(UrlLauncher launcher, Clock& clock, DeviceInfo* device, QWidget* parent)
    : QWidget(parent), _launcher(std::move(launcher)) {
  setObjectName(QStringLiteral("aboutScreen"));
  setAutoFillBackground(true);
  // An empty launcher falls back to the desktop's handler for the URL's scheme.
  if (!_launcher) _launcher = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  const TitleBar bar = makeTitleBar(QStringLiteral("About Tavrello"), this);
  outer->addWidget(bar.bar);
  connect(bar.back, &QToolButton::clicked, this, [this]() {
    // closed is emitted first; removeRoute only deletes the screen later, so this is still valid.
    // Outside a navigator, only the signal is sent.
    Q_EMIT closed();
    if (Navigator* navigator = Navigator::of(this)) navigator->removeRoute(this);
  });

  auto* scroll = new QScrollArea(this);
  // A resizable content widget follows the viewport's width, so the word-wrapped description wraps
  // instead of scrolling sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  styleScrollBars(scroll);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(16);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  auto* logo = new QLabel(content);
  logo->setPixmap(QPixmap(QStringLiteral(":/assets/ic_launcher_foreground.png"))
                      .scaled(120, 120, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  logo->setFixedSize(120, 120);
  column->addWidget(logo, 0, Qt::AlignHCenter);
  auto* name = new QLabel(QStringLiteral("Tavrello"), content);
  name->setStyleSheet(QStringLiteral("font-size: 32px;"));
  column->addWidget(name, 0, Qt::AlignHCenter);
  // A null device falls back to the shared DeviceInfo instance.
  const QString version = settings::aboutVersion(device ? *device : DeviceInfo::instance());
  _version = new QLabel(QStringLiteral("Version ") + version, content);
  _version->setStyleSheet(QStringLiteral("color: palette(mid);"));
  column->addWidget(_version, 0, Qt::AlignHCenter);

  auto* about = card(content);
  auto* aboutLayout = new QVBoxLayout(about);
  aboutLayout->setContentsMargins(16, 16, 16, 16);
  auto* aboutHeading = new QLabel(QStringLiteral("About"), about);
  aboutHeading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  aboutLayout->addWidget(aboutHeading);
  auto* aboutText = new QLabel(
      QStringLiteral("Tavrello is a fast and secure, peer-to-peer communication platform that enables private "
                     "messaging. Our mission is to provide a fun, immersive way to chat with your friends \u2014 "
                     "without tracking or storing the contents of your conversations. All chats run over "
                     "encrypted WebSocket connections for real-time, end-to-end privacy."),
      about);
  aboutText->setWordWrap(true);
  aboutLayout->addWidget(aboutText);
  column->addWidget(about);

  auto* legal = card(content);
  auto* legalLayout = new QVBoxLayout(legal);
  // No side margins, so the link rows and the divider reach the card's edges.
  legalLayout->setContentsMargins(0, 4, 0, 4);
  legalLayout->setSpacing(0);
  auto* privacy = linkRow(legal, QString(), QStringLiteral("Privacy Policy"), QString());
  legalLayout->addWidget(privacy);
  auto* divider = new QFrame(legal);
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: rgba(128, 128, 128, 60);"));
  legalLayout->addWidget(divider);
  auto* terms = linkRow(legal, QString(), QStringLiteral("Terms of Service"), QString());
  legalLayout->addWidget(terms);
  column->addWidget(legal);
  connect(privacy, &QPushButton::clicked, this, [this]() { _launchUrl(kWebSite + "/privacy-policy.html"); });
  connect(terms, &QPushButton::clicked, this, [this]() { _launchUrl(kWebSite + "/terms.html"); });

  auto* contact = card(content);
  auto* contactLayout = new QVBoxLayout(contact);
  contactLayout->setContentsMargins(0, 12, 0, 4);
  contactLayout->setSpacing(0);
  auto* contactHeading = new QLabel(QStringLiteral("Contact Us"), contact);
  contactHeading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; padding-left: 16px;"));
  contactLayout->addWidget(contactHeading);
  auto* email = linkRow(contact, QStringLiteral("email"), QStringLiteral("Email"), kSupportEmail);
  auto* web = linkRow(contact, QStringLiteral("public"), QStringLiteral("Website"), QUrl(kWebSite).host());
  contactLayout->addWidget(email);
  contactLayout->addWidget(web);
  column->addWidget(contact);
  // The mailto scheme hands the support address to the desktop's mail handler.
  connect(email, &QPushButton::clicked, this, [this]() { _launchUrl(QStringLiteral("mailto:") + kSupportEmail); });
  connect(web, &QPushButton::clicked, this, [this]() { _launchUrl(kWebSite); });

  _footer = new QLabel(settings::footerText(clock.now()), content);
  _footer->setStyleSheet(QStringLiteral("color: palette(mid); font-size: 12px;"));
  column->addWidget(_footer, 0, Qt::AlignHCenter);
  // The final stretch keeps the cards at the top when the content is shorter than the viewport.
  column->addStretch(1);
}

QString AboutScreen::versionText() const { return _version->text(); }
QString AboutScreen::footerText() const { return _footer->text(); }

void AboutScreen::_launchUrl(const QString& address) {
  try {
    // A false return is turned into an exception, so both kinds of failure share the same logging
    // and notice below.
    if (!_launcher(QUrl(address))) throw std::runtime_error(("Could not launch " + address).toStdString());
  } catch (const std::exception& error) {
    TLOG(lcUi, QStringLiteral("Error launching URL: ") + QString::fromUtf8(error.what()));
    _lastMessage = kLaunchFailed;
    // A screen not placed inside a navigator falls back to the one held by navigatorKey. When
    // there is neither, the failure is only logged and remembered.
    NavigatorHandle* handle = Navigator::of(this);
    if (!handle) handle = navigatorKey.currentState();
    if (handle) handle->showNotice(kLaunchFailed, NoticeKind::failure);
  }
}

}  // namespace tavrello

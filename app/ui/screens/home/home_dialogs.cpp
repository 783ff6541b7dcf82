/*
 * Builds the home screen's secondary windows: a QR image renderer and the modal dialog that shows
 * it, the feedback form, the call help dialog and the slide-in drawer. The feedback dialog keeps
 * two flags, sending and has-text, and refresh() derives every control's state from them; send()
 * awaits the injected sender, then either reports the error and stays open or closes and runs the
 * success callback. The drawer is a child overlay of its host, hidden until open(), and is sized
 * to the host on open and on each host resize through an event filter. Its entries are inserted
 * above a trailing stretch, so they stack from the top in the order they are added.
 */
#include "ui/screens/home/home_dialogs.h"

#include "core/net/image_loader.h"
#include "platform/log.h"
#include "ui/widgets/avatar_circle.h"
#include "ui/widgets/styled.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <qrencode.h>

#include <memory>

namespace tavrello {


// Encodes the text's UTF-8 bytes at error correction level M and paints each dark module as a
// black square, scaled into the area inside the margin. If encoding fails, the image stays plain
// white, so callers still get a size-by-size image.
QImage qrCodeImage(const QString& text, int size, int margin) {
  QImage image(size, size, QImage::Format_RGB32);
  image.fill(Qt::white);
  const QByteArray utf8 = text.toUtf8();
  // Version 0 lets libqrencode pick the smallest symbol that fits. The unique_ptr frees the symbol
  // with QRcode_free on every exit.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(int(utf8.size()), reinterpret_cast<const unsigned char*>(utf8.constData()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return image;
  const int modules = code->width;
  // Cells are fractional: with size 200, margin 10 and a 25-module symbol, each cell is 180 / 25 =
  // 7.2 px.
  const double cell = double(size - 2 * margin) / modules;
  QPainter painter(&image);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // In libqrencode's output, bit 0 of each byte marks a dark module; the other bits are
      // ignored here.
      if (!(code->data[y * modules + x] & 1)) continue;
      // Snap each module to whole pixels so neighbours meet without seams.
      const int left = margin + int(x * cell), right = margin + int((x + 1) * cell);
      const int top = margin + int(y * cell), bottom = margin + int((y + 1) * cell);
      // With 7.2 px cells, column 0 spans 10..17 and column 1 spans 17..24, so each square starts
      // where the previous one ends and the widths come out as 7 or 8 px.
      painter.drawRect(left, top, right - left, bottom - top);
    }
  }
  return image;
}

// ---- QR ----

QrDialog::QrDialog(const QString& address, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Get Tavrello Mobile"));
  setAccessibleName(QStringLiteral("Get Tavrello Mobile"));
  setObjectName(QStringLiteral("qrDialog"));
  setStyleSheet(QStringLiteral("#qrDialog { background: white; } QLabel { color: #212121; }"));
  setModal(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(16);
  auto* title = new QLabel(QStringLiteral("Get Tavrello Mobile"), this);
  title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold; color: #00B2FF;"));
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* line = new QLabel(QStringLiteral("Scan this QR code with your phone"), this);
  line->setStyleSheet(QStringLiteral("font-size: 16px;"));
  line->setAlignment(Qt::AlignCenter);
  column->addWidget(line, 0, Qt::AlignHCenter);
  // The image is kept in _code for code(); the label below is fixed to the same 200 px square, so
  // the pixmap is not scaled.
  _code = qrCodeImage(address, 200, 10);
  auto* picture = new QLabel(this);
  picture->setObjectName(QStringLiteral("qrCode"));
  picture->setAccessibleName(QStringLiteral("QR code of ") + address);
  picture->setPixmap(QPixmap::fromImage(_code));
  picture->setFixedSize(200, 200);
  column->addWidget(picture, 0, Qt::AlignHCenter);
  auto* close = makeTextButton(QStringLiteral("Close"), this);
  // Close is the only button and accepts the dialog.
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  column->addWidget(close, 0, Qt::AlignRight);
}

// ---- feedback ----

FeedbackDialog::FeedbackDialog(Sender send, std::function<void()> onSent, std::function<void(QString)> onError,
                               QWidget* parent)
    : QDialog(parent), _send(std::move(send)), _onSent(std::move(onSent)), _onError(std::move(onError)) {
  setWindowTitle(QStringLiteral("Send Feedback"));
  setAccessibleName(QStringLiteral("Send Feedback"));
  setModal(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(12);
  column->addWidget(makeDialogTitle(QStringLiteral("Send Feedback"), this));
  column->addWidget(makeDialogText(QStringLiteral("Please share your thoughts, suggestions, or report any issues:"), this));
  _input = new QPlainTextEdit(this);
  _input->setAccessibleName(QStringLiteral("Feedback message"));
  _input->setPlaceholderText(QStringLiteral("Type your message here..."));
  // Five lines of the current font, plus 16 px for the 6 px padding and the 2 px focus border on
  // each side.
  _input->setFixedHeight(_input->fontMetrics().lineSpacing() * 5 + 16);
  _input->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid gray; border-radius: 8px; padding: 6px; }"
                                       "QPlainTextEdit:focus { border: 2px solid palette(highlight); }"));
  column->addWidget(_input);
  _counter = new QLabel(this);
  _counter->setAlignment(Qt::AlignRight);
  _counter->setStyleSheet(QStringLiteral("font-size: 12px; color: gray;"));
  column->addWidget(_counter);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  _cancel = makeTextButton(QStringLiteral("Cancel"), this);
  _sendButton = new FilledButton(QStringLiteral("Send"), this, 20, 14);
  _sendButton->setMinimumHeight(40);
  _sendButton->setAccessibleName(QStringLiteral("Send"));
  _sendButton->setMinimumWidth(88);
  buttons->addWidget(_cancel);
  buttons->addWidget(_sendButton);
  column->addLayout(buttons);
  setMinimumWidth(320);
  connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(_sendButton, &QPushButton::clicked, this, [this]() { this->send(); });
  connect(_input, &QPlainTextEdit::textChanged, this, [this]() {
    QString value = _input->toPlainText();
    if (value.size() > kMaxLength) {
      // Further input is refused: cut back to the limit and keep the caret at the end.
      const QSignalBlocker block(_input);
      // The blocker above keeps setPlainText from firing textChanged again and re-entering this
      // slot.
      value.truncate(kMaxLength);
      _input->setPlainText(value);
      _input->moveCursor(QTextCursor::End);
    }
    // Whitespace alone does not enable Send, which matches the trimmed text that send() submits.
    _hasText = !value.trimmed().isEmpty();
    refresh();
  });
  // A first pass, so the counter reads 0/500 and Send starts disabled.
  refresh();
}

QPushButton* FeedbackDialog::sendButton() const { return _sendButton; }

void FeedbackDialog::refresh() {
  // The counter shows the raw length, before trimming: "  hi " shows 5/500.
  _counter->setText(QStringLiteral("%1/%2").arg(_input->toPlainText().size()).arg(kMaxLength));
  _input->setEnabled(!_sending);
  _cancel->setEnabled(!_sending);
  _sendButton->setBusy(_sending);
  // Send needs both conditions. Cancel and the input are disabled only while a send is in flight.
  _sendButton->setEnabled(!_sending && _hasText);
}

void FeedbackDialog::mousePressEvent(QMouseEvent* event) {
  // A tap outside the content dismisses the dialog.
  if (!childAt(event->position().toPoint()) && !rect().adjusted(8, 8, -8, -8).contains(event->position().toPoint()))
    reject();
  // The base handler still runs after reject().
  QDialog::mousePressEvent(event);
}

QCoro::Task<void> FeedbackDialog::send() {
  // The guard detects the dialog being destroyed while the send is awaited, for example when it is
  // closed with delete-on-close.
  QPointer<FeedbackDialog> self(this);
  _sending = true;
  refresh();
  // The callable is copied to a local, so the coroutine does not depend on the member while it is
  // suspended.
  auto sender = _send;
  const std::optional<QString> error = co_await sender(_input->toPlainText().trimmed());
  // If the dialog is gone, nothing else is touched: neither callback runs.
  if (!self) co_return;
  // The controls are re-enabled before either outcome is handled. On failure the dialog stays open
  // with the text, so the user can try again.
  _sending = false;
  refresh();
  if (error) {
    if (_onError) _onError(*error);
    co_return;
  }
  // The callback is copied before accept() closes the dialog, so running it does not read a member
  // afterwards.
  auto onSent = _onSent;
  accept();
  if (onSent) onSent();
}

// ---- help ----

CallHelpDialog::CallHelpDialog(std::function<void()> invite, std::function<void()> shareLink, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("How do calls work?"));
  setAccessibleName(QStringLiteral("How do calls work?"));
  setModal(true);
  // The theme's highlight colour tints the title icon, the tip box, the bulb and the invite
  // button's icon.
  const QColor primary = palette().color(QPalette::Highlight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(12);
  auto* titleRow = new QHBoxLayout;
  titleRow->addWidget(new IconLabel(QStringLiteral("help_outline"), 24, this, primary));
  titleRow->addWidget(makeDialogTitle(QStringLiteral("How do calls work?"), this), 1);
  column->addLayout(titleRow);
  auto* scroll = new QScrollArea(this);
  // A resizable scroll widget makes the body follow the viewport's width, so the tip sentence
  // wraps instead of widening the dialog.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget;
  auto* lines = new QVBoxLayout(body);
  lines->setContentsMargins(0, 0, 0, 0);
  auto* lead = new QLabel(QStringLiteral("To call someone on Tavrello:"), body);
  lead->setStyleSheet(QStringLiteral("font-weight: bold;"));
  lines->addWidget(lead);
  lines->addWidget(new QLabel(QStringLiteral("1. They need to have Tavrello installed"), body));
  lines->addWidget(new QLabel(QStringLiteral("2. You need to know their exact username"), body));
  auto* tip = new QFrame(body);
  tip->setObjectName(QStringLiteral("tipBox"));
  QColor tint = primary;
  // An alpha of 25 out of 255 gives a faint, roughly one-tenth tint of the highlight.
  tint.setAlpha(25);
  // HexArgb keeps the alpha in the stylesheet colour; the default name() would drop it.
  tip->setStyleSheet(QStringLiteral("#tipBox { border-radius: 8px; background: %1; }").arg(tint.name(QColor::HexArgb)));
  auto* tipColumn = new QVBoxLayout(tip);
  auto* tipHead = new QHBoxLayout;
  tipHead->addWidget(new IconLabel(QStringLiteral("lightbulb"), 18, tip, primary));
  auto* pro = new QLabel(QStringLiteral("Pro Tip"), tip);
  pro->setStyleSheet(QStringLiteral("font-weight: bold;"));
  tipHead->addWidget(pro, 1);
  tipColumn->addLayout(tipHead);
  auto* sentence =
      new QLabel(QStringLiteral("The easiest way to connect is by sharing your \"Call Me\" link with friends!"), tip);
  sentence->setWordWrap(true);
  tipColumn->addWidget(sentence);
  lines->addSpacing(8);
  lines->addWidget(tip);
  scroll->setWidget(body);
  column->addWidget(scroll, 1);
  // Two rows, so that the dialog fits the narrowest window.
  auto* share = new FilledButton(QStringLiteral("Share Call Me Link"), this, 20, 14);
  share->setMinimumHeight(40);
  column->addWidget(share);
  auto* buttons = new QHBoxLayout;
  auto* gotIt = makeTextButton(QStringLiteral("Got it"), this);
  auto* inviteButton = makeTextButton(QStringLiteral("Invite Friends"), this);
  inviteButton->setIcon(icons::icon(QStringLiteral("people"), primary));
  buttons->addWidget(gotIt);
  buttons->addStretch(1);
  buttons->addWidget(inviteButton);
  column->addLayout(buttons);
  setMinimumWidth(320);
  connect(gotIt, &QPushButton::clicked, this, &QDialog::accept);
  connect(inviteButton, &QPushButton::clicked, this, [this, invite]() {
    // Each action button closes the dialog first, then runs its callback; a callback that is not
    // set is skipped.
    accept();
    if (invite) invite();
  });
  connect(share, &QPushButton::clicked, this, [this, shareLink]() {
    accept();
    if (shareLink) shareLink();
  });
}

// ---- drawer ----

HomeDrawer::HomeDrawer(bool debugMode, const QString& username, QWidget* host) : QWidget(host) {
  setObjectName(QStringLiteral("homeDrawer"));
  setAccessibleName(QStringLiteral("Menu"));
  // The drawer widget itself covers the whole host to draw the dim backdrop; only this panel holds
  // content, and open() places it at the left edge.
  _panel = new QWidget(this);
  _panel->setObjectName(QStringLiteral("drawerPanel"));
  _panel->setAttribute(Qt::WA_StyledBackground);
  _panel->setStyleSheet(QStringLiteral("#drawerPanel { background: palette(window); }"));
  auto* column = new QVBoxLayout(_panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // In debug mode _entries and _avatar stay null, so addEntry, addDivider and setAvatar do
  // nothing.
  if (debugMode) {
    auto* soon = new QLabel(QStringLiteral("Coming soon..."), _panel);
    soon->setAlignment(Qt::AlignCenter);
    column->addWidget(soon, 1);
  } else {
    auto* header = new QWidget(_panel);
    header->setObjectName(QStringLiteral("drawerHeader"));
    header->setAttribute(Qt::WA_StyledBackground);
    header->setFixedHeight(190);
    QColor container = palette().color(QPalette::Highlight);
    header->setStyleSheet(QStringLiteral("#drawerHeader { background: %1; } QLabel { color: white; }")
                              .arg(container.name()));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 16, 16, 16);
    _avatar = new AvatarCircle(100, header);
    _avatar->setAccessibleName(QStringLiteral("Change avatar"));
    _avatar->setCursor(Qt::PointingHandCursor);
    connect(_avatar, &AvatarCircle::clicked, this, &HomeDrawer::avatarTapped);
    row->addWidget(_avatar);
    auto* name = new QLabel(username, header);
    name->setStyleSheet(QStringLiteral("font-size: 18px;"));
    row->addWidget(name, 1);
    column->addWidget(header);
    auto* scroll = new QScrollArea(_panel);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget;
    _entries = new QVBoxLayout(list);
    _entries->setContentsMargins(0, 8, 0, 8);
    _entries->setSpacing(0);
    // The stretch stays last; entries are inserted in front of it, so they pack at the top of the
    // list.
    _entries->addStretch(1);
    scroll->setWidget(list);
    column->addWidget(scroll, 1);
  }
  // The filter lets the drawer follow host resizes while it is open.
  host->installEventFilter(this);
  hide();
}

QPushButton* HomeDrawer::addEntry(const QString& icon, const QString& title, std::function<void()> action) {
  // Returns nullptr in debug mode, where there is no entry list.
  if (!_entries) return nullptr;
  auto* button = new QPushButton(icons::icon(icon, palette().color(QPalette::Text)), QStringLiteral("  ") + title);
  button->setAccessibleName(title);
  // open() reads this property to recolour the icon for the current theme.
  button->setProperty("iconName", icon);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setIconSize(QSize(22, 22));
  button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 14px 20px; font-size: 15px; border: none; }"
                                       "QPushButton:hover { background: rgba(0, 178, 255, 30); }"));
  // count() - 1 is the stretch's index. With two entries added, count() is 3 and the new button
  // goes in at index 2, just above the stretch.
  _entries->insertWidget(_entries->count() - 1, button);
  connect(button, &QPushButton::clicked, this, [this, action]() {
    close();
    if (action) action();
  });
  return button;
}

void HomeDrawer::addDivider() {
  if (!_entries) return;
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,80);"));
  // Placed above the stretch in the same way as an entry.
  _entries->insertWidget(_entries->count() - 1, line);
}

void HomeDrawer::setAvatar(const QString& letter, const std::optional<QColor>& color,
                           const std::optional<QString>& photo, const QString& storedUrl) {
  if (!_avatar) return;
  _avatar->setLetter(letter);
  // With no colour, the letter is drawn on a transparent circle.
  _avatar->setColor(color.value_or(Qt::transparent));
  if (photo) {
    // A changed avatar keeps its address: ask past every cache so the new picture shows at once.
    QPointer<AvatarCircle> circle(_avatar);
    // The previous picture is dropped before the fetch starts.
    _avatar->setImage(QImage());
    ImageLoader::instance().load(
        QUrl(*photo), _avatar,
        [circle, storedUrl](const QImage& image, const QString&) {
          if (image.isNull()) {
            TLOG(lcHome, QStringLiteral("Error loading avatar from: ") + storedUrl);
            return;
          }
          if (circle) circle->setImage(image);
        },
        "no-cache");
  } else {
    // With no photo, the picture is cleared, leaving the letter and colour set above.
    _avatar->setImage(QImage());
  }
}

void HomeDrawer::open() {
  // In the colours of the theme now in force.
  for (auto* entry : findChildren<QPushButton*>()) {
    const QString icon = entry->property("iconName").toString();
    if (!icon.isEmpty()) entry->setIcon(icons::icon(icon, palette().color(QPalette::Text)));
  }
  // The drawer covers the host; the panel is kWidth (304 px) wide and as tall as the host.
  setGeometry(parentWidget()->rect());
  _panel->setGeometry(0, 0, kWidth, height());
  show();
  raise();
  // Focus moves into the panel, so keyboard input goes to the drawer rather than the screen behind
  // it.
  _panel->setFocus();
}

void HomeDrawer::close() { hide(); }

void HomeDrawer::mousePressEvent(QMouseEvent* event) {
  // A press on the backdrop closes the drawer; a press inside the panel is left alone.
  if (!_panel->geometry().contains(event->position().toPoint())) close();
}

void HomeDrawer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Dims everything behind the drawer; the panel paints its own window-coloured background over
  // this.
  painter.fillRect(rect(), QColor(0, 0, 0, 138));
}

bool HomeDrawer::eventFilter(QObject* watched, QEvent* event) {
  // Resizes are followed only while the drawer is visible; open() re-measures anyway when it is
  // shown.
  if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
    setGeometry(parentWidget()->rect());
    _panel->setGeometry(0, 0, kWidth, height());
  }
  // Passes the base result on, so the host still handles its own resize.
  return QWidget::eventFilter(watched, event);
}

}  // namespace tavrello

/*
 * Holds three dialogs used by the chat screen. EndCallDialog asks whether to end the call and
 * records the choice together with the "Do not ask again" box; its ask coroutine opens it, awaits
 * finished and returns the recorded answer. VerificationCodeDialog shows the peer's code with an
 * explanation and a Close action. EnlargedAvatarDialog covers the parent window frameless and
 * translucent, shows a spinner while the image loader fetches the picture, then paints it in a
 * ringed circle or an error icon when loading failed.
 */
#include "ui/screens/chat/chat_dialogs.h"

#include "core/net/image_loader.h"
#include "core/util/verification_code.h"
#include "platform/log.h"
#include "ui/theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/styled.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

namespace tavrello {

EndCallDialog::EndCallDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("End Call"));
  setAccessibleName(QStringLiteral("End Call"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 16);
  layout->setSpacing(16);
  layout->addWidget(makeDialogTitle(QStringLiteral("End Call"), this));
  layout->addWidget(makeDialogText(QStringLiteral("Are you sure you want to end this call?"), this));
  _checkBox = new QCheckBox(QStringLiteral("Do not ask again"), this);
  _checkBox->setAccessibleName(QStringLiteral("Do not ask again"));
  layout->addWidget(_checkBox);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  auto* cancel = makeTextButton(QStringLiteral("Cancel"), this);
  auto* end = makeTextButton(QStringLiteral("End Call"), this, ButtonRole::destructive);
  buttons->addWidget(cancel);
  buttons->addWidget(end);
  layout->addLayout(buttons);
  setMinimumWidth(300);
  connect(cancel, &QPushButton::clicked, this, [this] {
    // Cancel also closes by accepting; the false first field says the call is not to be ended,
    // while the box state is still recorded.
    _answer = chat::HangupConfirmation{false, _checkBox->isChecked()};
    accept();
  });
  connect(end, &QPushButton::clicked, this, [this] {
    _answer = chat::HangupConfirmation{true, _checkBox->isChecked()};
    accept();
  });
}

QCoro::Task<std::optional<chat::HangupConfirmation>> EndCallDialog::ask(QWidget* parent) {
  QPointer<EndCallDialog> dialog = new EndCallDialog(parent);
  dialog->setModal(true);
  dialog->open();
  // open plus awaiting finished keeps the caller's event loop running instead of blocking in exec.
  co_await qCoro(dialog.data(), &QDialog::finished);
  // Gone with its parent (the screen was removed meanwhile): counts as dismissed.
  if (!dialog) co_return std::nullopt;
  const std::optional<chat::HangupConfirmation> answer = dialog->answer();
  // Nothing here deletes the dialog on close, so it is scheduled for deletion once its answer has
  // been read.
  dialog->deleteLater();
  co_return answer;
}

VerificationCodeDialog::VerificationCodeDialog(const QString& peer, const QString& code, QWidget* parent)
    // The code's groups are read out together: a line break never splits them.
    : Dialog(parent, QStringLiteral("Verification code"), compareCodeText(peer, QString(code).replace(u' ', QChar::Nbsp))) {
  // The text label is found by the object name Dialog gives it; if none is found, the text simply
  // stays unselectable.
  if (auto* text = findChild<QLabel*>(QStringLiteral("dialogText"))) {
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  auto* explanation = makeDialogText(QStringLiteral("Read it to each other by voice or in person. If both screens show "
                                                    "the same code, nobody in between can read your words; if not, "
                                                    "hang up."),
                                     this);
  explanation->setObjectName(QStringLiteral("verificationExplanation"));
  // The explanation is inserted at index 2 of the column, and only when the layout is a vertical
  // box.
  if (auto* column = qobject_cast<QVBoxLayout*>(layout())) column->insertWidget(2, explanation);
  addAction(QStringLiteral("Close"), QStringLiteral("Close"));
}

EnlargedAvatarDialog::EnlargedAvatarDialog(const QString& url, int diameter, QWidget* parent)
    : QDialog(parent), _diameter(diameter) {
  setAccessibleName(QStringLiteral("Enlarged avatar"));
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  // Spans the parent's whole top-level window; without a parent the default geometry stays.
  if (parent) setGeometry(parent->window()->geometry());
  _spinner = new Spinner(Qt::white, this);
  _spinner->setFixedSize(_spinner->sizeHint());
  auto* close = new IconButton(QStringLiteral("close"), QStringLiteral("Close"), this);
  close->setColor(Qt::white);
  connect(close, &QToolButton::clicked, this, &QDialog::accept);
  // Placement uses the rect just set, so it depends on the geometry above.
  const QPoint centre = rect().center();
  _spinner->move(centre - QPoint(_spinner->width() / 2, _spinner->height() / 2));
  close->adjustSize();
  // The close button is centred on the top-right corner of the circle's bounding square: diameter
  // 200 puts it 100 right of and 100 above the window centre.
  close->move(centre + QPoint(diameter / 2 - close->width() / 2, -diameter / 2 - close->height() / 2));
  ImageLoader::instance().load(QUrl(url), this, [this](const QImage& image, const QString& error) {
    // Loading ends either way; a null image counts as failure and its error text is logged.
    _loading = false;
    _spinner->hide();
    if (image.isNull()) {
      _failed = true;
      TLOG(lcChat, QStringLiteral("Error loading enlarged avatar: ") + error);
    } else {
      _image = image;
    }
    update();
  });
}

void EnlargedAvatarDialog::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  const QPointF centre = QRectF(rect()).center();
  const double r = _diameter / 2.0;
  const QRectF circle(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
  painter.setPen(Qt::NoPen);
  // A translucent dark disc is drawn first, so the circle shows while loading and after a failure.
  painter.setBrush(QColor(0, 0, 0, 90));
  painter.drawEllipse(circle);
  if (!_image.isNull()) {
    QPainterPath clip;
    clip.addEllipse(circle);
    painter.save();
    painter.setClipPath(clip);
    // Scaled to cover the circle with aspect kept: an 800×400 image in a 200-pixel circle becomes
    // 400×200, centred, and the clip trims 100 pixels on each side.
    const QSizeF scaled = QSizeF(_image.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
    painter.drawImage(QRectF(centre - QPointF(scaled.width() / 2, scaled.height() / 2), scaled), _image);
    painter.restore();
  } else if (_failed) {
    icons::paint(painter, QStringLiteral("error"), theme::dangerColor(), QRectF(centre - QPointF(24, 24), QSizeF(48, 48)));
  }
  // The white ring is drawn last in every state, over the image's edge.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(Qt::white, 2));
  painter.drawEllipse(circle);
}

}  // namespace tavrello

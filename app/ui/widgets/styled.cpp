#include "ui/widgets/styled.h"

#include "ui/theme.h"
#include "ui/widgets/spinner.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrello {

TitleBar makeTitleBar(const QString& title, QWidget* parent) {
  auto* bar = new QWidget(parent);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(8, 8, 16, 8);
  auto* back = new QToolButton(bar);
  back->setIcon(bar->style()->standardIcon(QStyle::SP_ArrowBack));
  back->setAutoRaise(true);
  back->setAccessibleName(QStringLiteral("Back"));
  back->setToolTip(QStringLiteral("Back"));
  layout->addWidget(back);
  auto* label = new QLabel(title, bar);
  label->setStyleSheet(QStringLiteral("font-size: 22px;"));
  layout->addWidget(label, 1);
  return {bar, back};
}
namespace {
QColor primary(const QWidget* widget) { return widget->palette().color(QPalette::Highlight); }
}  // namespace

FilledButton::FilledButton(const QString& text, QWidget* parent, int radius, int fontPixels)
    : QPushButton(text, parent), _radius(radius), _spinner(new Spinner(Qt::white, this)) {
  setAccessibleName(text);
  setCursor(Qt::PointingHandCursor);
  setMinimumHeight(48);
  QFont f = font();
  f.setPixelSize(fontPixels);
  f.setWeight(QFont::DemiBold);
  setFont(f);
  _spinner->setFixedSize(20, 20);
  _spinner->hide();
}

void FilledButton::setBusy(bool busy) {
  _busy = busy;
  _spinner->setVisible(busy);
  update();
}

void FilledButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
}

void FilledButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = primary(this);
  if (!isEnabled()) fill.setAlphaF(0.5);
  if (isDown()) fill = fill.darker(115);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), _radius, _radius);
  painter.fillPath(path, fill);
  if (hasFocus()) {
    painter.setPen(QPen(palette().color(QPalette::HighlightedText), 2));
    painter.drawPath(path);
  }
  if (_busy) return;
  painter.setPen(palette().color(QPalette::HighlightedText));
  painter.setFont(font());
  painter.drawText(rect().adjusted(12, 0, -12, 0), Qt::AlignCenter, text());
}

OutlinedButton::OutlinedButton(const QString& text, QColor color, QWidget* parent, int radius, int fontPixels)
    : QPushButton(text, parent), _color(std::move(color)), _radius(radius) {
  setAccessibleName(text);
  setCursor(Qt::PointingHandCursor);
  setMinimumHeight(48);
  QFont f = font();
  f.setPixelSize(fontPixels);
  f.setWeight(QFont::DemiBold);
  setFont(f);
}

void OutlinedButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
  if (isDown()) {
    QColor pressed = _color;
    pressed.setAlphaF(0.15);
    painter.fillPath(path, pressed);
  }
  painter.setPen(QPen(_color, hasFocus() ? 2 : 1));
  painter.drawPath(path);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

RoundedTextField::RoundedTextField(const QString& label, const QString& hint, QWidget* parent)
    : QWidget(parent), _label(new QLabel(label, this)), _edit(new QLineEdit(this)), _message(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  _edit->setPlaceholderText(hint);
  _edit->setAccessibleName(label);
  _edit->setMinimumHeight(50);
  restyle();
  _message->setStyleSheet(QStringLiteral("color: #D32F2F; font-size: 12px; padding-left: 14px;"));
  _message->setWordWrap(true);
  _message->hide();
  layout->addWidget(_label);
  layout->addWidget(_edit);
  layout->addWidget(_message);
}

void RoundedTextField::setTextColor(const QColor& color) {
  _textColor = color;
  restyle();
}

void RoundedTextField::restyle() {
  QColor fill = primary(this);
  fill.setAlphaF(0.15);
  const QString text = _textColor.isValid() ? QStringLiteral("color: %1;").arg(_textColor.name()) : QString();
  _label->setStyleSheet(QStringLiteral("font-size: 13px; padding-left: 14px; ") + text);
  _edit->setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 18px;"
                                      " padding: 0 16px; font-size: 16px; %3 }"
                                      "QLineEdit:focus { border: 2px solid %2; }"
                                      "QLineEdit:disabled { color: palette(mid); }")
                           .arg(fill.name(QColor::HexArgb), primary(this).name(), text));
}

QString RoundedTextField::text() const { return _edit->text(); }
void RoundedTextField::setText(const QString& text) { _edit->setText(text); }

void RoundedTextField::setMessage(const std::optional<QString>& message) {
  _message->setText(message.value_or(QString()));
  _message->setVisible(message.has_value());
}

QString RoundedTextField::message() const { return _message->isVisible() ? _message->text() : QString(); }

ErrorBox::ErrorBox(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("errorBox"));
  setWordWrap(true);
  setAlignment(Qt::AlignCenter);
  setMargin(10);
  setStyleSheet(QStringLiteral("QLabel#errorBox { color: #F44336; background: rgba(244, 67, 54, 26);"
                               " border: 1px solid #F44336; border-radius: 4px; font-size: 14px; }"));
  hide();
}

void ErrorBox::setError(const std::optional<QString>& text) {
  setText(text.value_or(QString()));
  setAccessibleName(text.value_or(QString()));
  setVisible(text.has_value());
}

}  // namespace tavrello

/*
 * Controls that paint themselves instead of using the platform style, and factory functions that
 * build title bars, text buttons, dialog labels and scroll bar styles. Colours come from the
 * widget's palette unless one is passed; Highlight serves as the primary colour. Icons are drawn
 * through icons::paint in a colour chosen at each paint, so painted controls follow palette
 * changes. Controls styled by a style sheet get their colours once, when made or restyled.
 */
#include "ui/widgets/styled.h"

#include "ui/theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/spinner.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrello {

// The bar is 64 pixels high; the title gets all the width the arrow leaves through stretch factor
// 1. An invalid `foreground` leaves both arrow and title on the palette's text colour.
TitleBar makeTitleBar(const QString& title, QWidget* parent, const QColor& foreground) {
  auto* bar = new QWidget(parent);
  bar->setObjectName(QStringLiteral("titleBar"));
  bar->setFixedHeight(64);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(4, 8, 16, 8);
  layout->setSpacing(8);
  auto* back = new IconButton(QStringLiteral("arrow_back"), QStringLiteral("Back"), bar);
  back->setObjectName(QStringLiteral("backButton"));
  if (foreground.isValid()) back->setColor(foreground);
  layout->addWidget(back);
  auto* label = new QLabel(title, bar);
  label->setObjectName(QStringLiteral("titleText"));
  QFont font = label->font();
  font.setPixelSize(22);
  label->setFont(font);
  if (foreground.isValid()) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, foreground);
    label->setPalette(palette);
  }
  layout->addWidget(label, 1);
  // The back button is returned along with the bar so the caller can connect its click.
  return {bar, back};
}

// The size is fixed to sizeHint, which is the icon plus 12 pixels on each side: a 24-pixel icon
// gives a 48 by 48 button.
IconButton::IconButton(const QString& icon, const QString& name, QWidget* parent, int iconSize)
    : QToolButton(parent), _icon(icon), _iconSize(iconSize) {
  setAccessibleName(name);
  setToolTip(name);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAutoRaise(true);
  setIconSize(QSize(iconSize, iconSize));
  // sizeHint reads _iconSize, which the initialiser list has already set.
  setFixedSize(sizeHint());
}

void IconButton::setIconName(const QString& icon) {
  _icon = icon;
  update();
}

void IconButton::setColor(const QColor& color) {
  _color = color;
  update();
}

QSize IconButton::sizeHint() const { return QSize(_iconSize + 24, _iconSize + 24); }

void IconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The colour is resolved at each paint, so palette changes show. Disabled scales the alpha to 38
  // %: opaque black becomes alpha of about 97.
  QColor colour = _color.isValid() ? _color : palette().color(QPalette::WindowText);
  if (!isEnabled()) colour.setAlphaF(colour.alphaF() * 0.38);
  const QRectF round = QRectF(rect()).adjusted(2, 2, -2, -2);
  if (isDown() || underMouse() || hasFocus()) {
    QColor halo = colour;
    // The halo's alpha is set outright, not scaled: 20 % while pressed and 10 % on hover or focus.
    halo.setAlphaF(isDown() ? 0.20 : 0.10);
    painter.setPen(Qt::NoPen);
    painter.setBrush(halo);
    painter.drawEllipse(round);
  }
  if (hasFocus()) {
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    painter.setBrush(Qt::NoBrush);
    // The ring is inset one more pixel so its 2-pixel stroke stays inside the halo.
    painter.drawEllipse(round.adjusted(1, 1, -1, -1));
  }
  // The icon is centred: a 48-pixel button with a 24-pixel icon gets the box (12, 12, 24, 24).
  const QRectF box((width() - _iconSize) / 2.0, (height() - _iconSize) / 2.0, _iconSize, _iconSize);
  icons::paint(painter, _icon, colour, box);
}

// The label ignores the mouse, so clicks reach the widget beneath it. Its size is also the icon's
// size.
IconLabel::IconLabel(const QString& icon, int size, QWidget* parent, const QColor& color)
    : QWidget(parent), _icon(icon), _color(color) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  icons::paint(painter, _icon, _color.isValid() ? _color : palette().color(QPalette::WindowText), QRectF(rect()));
}

// The button is fixed to a square of `diameter`, and its look is painted entirely by paintEvent.
RoundIconButton::RoundIconButton(const QString& icon, const QColor& fill, const QString& name, int diameter,
                                 QWidget* parent)
    : QToolButton(parent), _icon(icon), _fill(fill) {
  setAccessibleName(name);
  setToolTip(name);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(diameter, diameter);
}

void RoundIconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF circle = QRectF(rect()).adjusted(2, 2, -2, -2);
  painter.setPen(Qt::NoPen);
  // While pressed, the fill is darkened with factor 120, which divides its brightness by 1.2.
  painter.setBrush(isDown() ? _fill.darker(120) : _fill);
  painter.drawEllipse(circle);
  if (hasFocus()) {
    painter.setPen(QPen(palette().color(QPalette::WindowText), 2));
    painter.setBrush(Qt::NoBrush);
    // The focus ring sits outside the 2-pixel inset fill circle, one pixel from the widget's edge.
    painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  }
  // The icon side is 46 % of the width, and the width is used for both sides because the button is
  // square. For example, a 64-pixel button gets a 29.44-pixel icon, centred.
  const double side = width() * 0.46;
  icons::paint(painter, _icon, Qt::white, QRectF((width() - side) / 2, (height() - side) / 2, side, side));
}

// The colour goes into the style sheet as text: the theme's danger colour by name for destructive
// buttons, otherwise the palette's highlight.
QPushButton* makeTextButton(const QString& label, QWidget* parent, ButtonRole role) {
  auto* button = new QPushButton(label, parent);
  button->setAccessibleName(label);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  const QString colour =
      role == ButtonRole::destructive ? theme::dangerColor().name() : QStringLiteral("palette(highlight)");
  // The role is recorded as a dynamic property on the button.
  button->setProperty("destructive", role == ButtonRole::destructive);
  button->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 14px; font-weight: 600; padding: 8px 12px;"
                                       " border: none; border-radius: 18px; min-height: 20px; }"
                                       "QPushButton:hover, QPushButton:focus { background: rgba(128, 128, 128, 40); }"
                                       "QPushButton:disabled { color: gray; }")
                            .arg(colour));
  return button;
}

Card::Card(QWidget* parent, int radius) : QWidget(parent), _radius(radius) {
  setObjectName(QStringLiteral("card"));
}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // Inset by half a pixel so the 1-pixel border lies on pixel centres and the antialiased outline
  // stays sharp.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
  painter.fillPath(path, palette().color(QPalette::Window));
  painter.setPen(QPen(QColor(128, 128, 128, 50), 1));
  painter.drawPath(path);
}

// The rules are appended to the widget's existing sheet, so a second call appends them again. Only
// vertical bars are styled, and their arrow and page areas collapse to height 0.
void styleScrollBars(QWidget* scrollArea) {
  scrollArea->setStyleSheet(scrollArea->styleSheet() +
                            QStringLiteral("QScrollBar:vertical { width: 8px; background: transparent; margin: 2px; }"
                                           "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 110);"
                                           " border-radius: 2px; min-height: 32px; }"
                                           "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical,"
                                           " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical"
                                           " { height: 0; background: none; }"));
}

// Heading text is 22 pixels and wraps. The object name lets style sheets select it.
QLabel* makeDialogTitle(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("dialogTitle"));
  QFont font = label->font();
  font.setPixelSize(22);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

// Body text is 14 pixels and wraps, named "dialogText" for style sheets.
QLabel* makeDialogText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("dialogText"));
  QFont font = label->font();
  font.setPixelSize(14);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

namespace {
QColor primary(const QWidget* widget) { return widget->palette().color(QPalette::Highlight); }
}  // namespace

// The white 20-pixel spinner is a hidden child from the start. resizeEvent keeps it centred, and
// setBusy shows it.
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

// Busy changes only what is painted; the button stays enabled and still emits clicks.
void FilledButton::setBusy(bool busy) {
  _busy = busy;
  _spinner->setVisible(busy);
  update();
}

void FilledButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  // The spinner is re-centred on every resize: a 200 by 48 button puts it at (90, 14).
  _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
}

void FilledButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = primary(this);
  // Disabled sets the fill alpha to 0.5 outright, and pressed then darkens by factor 115.
  if (!isEnabled()) fill.setAlphaF(0.5);
  if (isDown()) fill = fill.darker(115);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), _radius, _radius);
  painter.fillPath(path, fill);
  if (hasFocus()) {
    painter.setPen(QPen(palette().color(QPalette::HighlightedText), 2));
    painter.drawPath(path);
  }
  // While busy, the text is skipped so the spinner shows alone over the fill.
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

// The border and pressed tint use _color, and the text is drawn with the border's pen, so it
// shares that colour.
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

// Label, field and message stack vertically with no margins. The message stays hidden until
// setMessage gives one.
RoundedTextField::RoundedTextField(const QString& label, const QString& hint, QWidget* parent)
    : QWidget(parent), _label(new QLabel(label, this)), _edit(new QLineEdit(this)), _message(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  _edit->setPlaceholderText(hint);
  _edit->setAccessibleName(label);
  _edit->setMinimumHeight(50);
  restyle();
  // The message colour is fixed red, independent of the palette and of setTextColor.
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

// Rebuilds both style sheets from the current primary colour. The fill is primary at 15 % alpha,
// written as #AARRGGBB; the border is 1 pixel, 2 when focused. A valid text colour is added to
// both the label's and the field's rules.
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

// nullopt hides the message. An empty string still shows the (empty) label.
void RoundedTextField::setMessage(const std::optional<QString>& message) {
  _message->setText(message.value_or(QString()));
  _message->setVisible(message.has_value());
}

// isVisible also needs every ancestor shown, so this returns an empty string before the field is
// on screen.
QString RoundedTextField::message() const { return _message->isVisible() ? _message->text() : QString(); }

// The sheet selects #errorBox, so it does not reach child widgets. The box starts hidden until
// setError gives a text.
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
  // The accessible name mirrors the text so assistive tools read the error. nullopt clears it and
  // hides the box.
  setAccessibleName(text.value_or(QString()));
  setVisible(text.has_value());
}

}  // namespace tavrello

/*
 * Builds the horizontal strip of preset-word chips under the conversation. fillPresetRow() clears
 * a row widget and refills it with one pill button per word, plus an optional settings chip.
 * PresetStrip places that row in a scroll area with its scroll bars hidden. It overlays fading
 * arrow buttons, and refreshEdges() shows each arrow only while the strip can scroll further that
 * way. Chip focus is watched through an event filter, so tabbing to a chip scrolls it into view.
 */
#include "ui/screens/chat/preset_row.h"

#include "core/util/emoji_names.h"
#include "ui/theme.h"
#include "ui/widgets/icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

namespace tavrello {

namespace {

// The new button is a child of the row, so clearing the row deletes it.
QPushButton* chip(QWidget* row, const QString& text, const std::function<void()>& action) {
  auto* button = new QPushButton(text, row);
  // A bare emoji is read out by its name.
  button->setAccessibleName(spokenText(text));
  button->setFocusPolicy(Qt::TabFocus);  // a click leaves the focus in the hidden input
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(isEmojiOnly(text) ? theme::emojiFirst(button->font()) : theme::withColourEmoji(button->font()));
  // Pill-shaped: the radius is half the fixed height (Qt draws no corners for a larger one).
  button->setFixedHeight(32);
  button->setStyleSheet(QStringLiteral(
      "QPushButton { border-radius: 16px; padding: 0 14px; background: rgba(127,127,127,60);"
      " border: 1px solid rgba(127,127,127,120); }"
      "QPushButton:focus { border: 2px solid palette(highlight); }"));
  // The button is the connection's context, so the action is dropped along with the button.
  QObject::connect(button, &QPushButton::clicked, button, action);
  return button;
}

// An edge of the strip: the chips fade out under an arrow that scrolls on.
class EdgeArrow : public QToolButton {
 public:
  EdgeArrow(bool forward, QWidget* parent) : QToolButton(parent), _forward(forward) {
    setAccessibleName(forward ? QStringLiteral("More preset words") : QStringLiteral("Earlier preset words"));
    setToolTip(accessibleName());
    setFocusPolicy(Qt::NoFocus);  // Tab already scrolls each chip into view
    setCursor(Qt::PointingHandCursor);
    setFixedWidth(40);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QColor solid = palette().color(QPalette::Window);
    QColor clear = solid;
    clear.setAlpha(0);
    // The gradient runs from clear at the strip's inner side to solid colour from 60% of the width
    // onward, so the chips fade under the arrow.
    QLinearGradient fade(_forward ? QPointF(0, 0) : QPointF(width(), 0), _forward ? QPointF(width(), 0) : QPointF(0, 0));
    fade.setColorAt(0, clear);
    fade.setColorAt(0.6, solid);
    fade.setColorAt(1, solid);
    painter.fillRect(rect(), fade);
    const double side = 22;
    icons::paint(painter, _forward ? QStringLiteral("chevron_right") : QStringLiteral("chevron_left"),
                 palette().color(QPalette::WindowText),
                 QRectF(_forward ? width() - side - 2 : 2, (height() - side) / 2, side, side));
  }

 private:
  bool _forward;
};

}  // namespace

void fillPresetRow(QWidget* row, const QStringList& words, const std::function<void(const QString&)>& onWord,
                   const std::function<void()>& onSettings) {
  // Deleting the layout leaves its widgets alive, so the old chips are deleted separately. A new
  // QHBoxLayout could not be set on the row while the old layout existed.
  delete row->layout();
  qDeleteAll(row->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 0, 8, 0);
  layout->setSpacing(8);
  // Stretches at both ends centre the chips when they fit within the width.
  layout->addStretch();
  for (const QString& word : words) layout->addWidget(chip(row, word, [onWord, word] { onWord(word); }));
  if (onSettings) {
    QPushButton* settings = chip(row, QStringLiteral("Settings"), onSettings);
    settings->setIcon(icons::icon(QStringLiteral("settings"), row->palette().color(QPalette::ButtonText)));
    layout->addWidget(settings);
  }
  layout->addStretch();
}

PresetStrip::PresetStrip(QWidget* parent) : QWidget(parent) {
  setAccessibleName(QStringLiteral("Preset words"));
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->setFocusPolicy(Qt::NoFocus);
  _scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  _scroll->setAccessibleName(QStringLiteral("Preset words"));
  // Created without a parent; setWidget() reparents it into the scroll area.
  _row = new QWidget();
  _scroll->setWidget(_row);
  _back = new EdgeArrow(false, this);
  _forward = new EdgeArrow(true, this);
  connect(_back, &QToolButton::clicked, this, [this] { scrollBy(-1); });
  connect(_forward, &QToolButton::clicked, this, [this] { scrollBy(1); });
  QScrollBar* bar = _scroll->horizontalScrollBar();
  // Both signals are connected, so the arrows update when the user scrolls and also when the
  // content width or viewport width changes the range.
  connect(bar, &QScrollBar::valueChanged, this, &PresetStrip::refreshEdges);
  connect(bar, &QScrollBar::rangeChanged, this, &PresetStrip::refreshEdges);
  refreshEdges();
}

void PresetStrip::setWords(const QStringList& words, const std::function<void(const QString&)>& onWord,
                           const std::function<void()>& onSettings) {
  fillPresetRow(_row, words, onWord, onSettings);
  // Chips are new after every fill, so the filter is installed again on each set of buttons.
  for (QPushButton* button : _row->findChildren<QPushButton*>()) button->installEventFilter(this);
  refreshEdges();
}

bool PresetStrip::canScrollBack() const { return _scroll->horizontalScrollBar()->value() > 0; }

bool PresetStrip::canScrollForward() const {
  const QScrollBar* bar = _scroll->horizontalScrollBar();
  return bar->value() < bar->maximum();
}

void PresetStrip::scrollBy(int direction) {
  QScrollBar* bar = _scroll->horizontalScrollBar();
  // Moves two thirds of the viewport, with a minimum of 40 px; a 300 px viewport scrolls 200 px.
  // The scroll bar keeps the value within its range.
  bar->setValue(bar->value() + direction * std::max(40, _scroll->viewport()->width() * 2 / 3));
}

void PresetStrip::refreshEdges() {
  _back->setVisible(canScrollBack());
  _forward->setVisible(canScrollForward());
  // Raised each time so the arrows stay above the scroll area.
  _back->raise();
  _forward->raise();
}

void PresetStrip::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _scroll->setGeometry(rect());
  _back->setGeometry(0, 0, _back->width(), height());
  _forward->setGeometry(width() - _forward->width(), 0, _forward->width(), height());
  refreshEdges();
}

bool PresetStrip::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    // The 48 px horizontal margin keeps a focused chip clear of the 40 px arrow at either edge.
    if (auto* chipWidget = qobject_cast<QWidget*>(watched)) _scroll->ensureWidgetVisible(chipWidget, 48, 0);
  }
  // The event is never consumed, so the chip still gets its focus event.
  return QWidget::eventFilter(watched, event);
}

}  // namespace tavrello

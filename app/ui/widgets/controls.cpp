/*
 * Custom-painted versions of Qt's combo box, slider and tab bar. Each keeps its base class's
 * keyboard, mouse and model handling and changes only sizes and drawing. Colours come from the
 * widget's palette: Highlight serves as the primary colour, Text and PlaceholderText as the
 * others. withAlpha derives the translucent tints. TabWidget puts the TabBar above its pages.
 */
#include "ui/widgets/controls.h"

#include "ui/widgets/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionSlider>

#include <algorithm>

namespace tavrello {

namespace {
// The alpha is replaced, not multiplied: 0.12 gives a 12% tint of any colour, however opaque it
// was.
QColor withAlpha(QColor colour, double alpha) {
  colour.setAlphaF(alpha);
  return colour;
}
}  // namespace

// ---- drop-down ----

DropDown::DropDown(const QString& name, QWidget* parent) : QComboBox(parent) {
  setAccessibleName(name);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumWidth(150);
  QFont f = font();
  f.setPixelSize(15);
  setFont(f);
}

QSize DropDown::sizeHint() const {
  const QSize base = QComboBox::sizeHint();
  // 16 more pixels of width for the arrow, and a height of at least 44.
  return QSize(base.width() + 16, std::max(44, base.height()));
}

QSize DropDown::minimumSizeHint() const {
  const QSize base = QComboBox::minimumSizeHint();
  return QSize(base.width(), std::max(44, base.height()));
}

void DropDown::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const QColor primary = pal.color(QPalette::Highlight);
  QPainterPath box;
  // Inset by one pixel so the 2-pixel focus stroke is not cut off at the widget's edge.
  box.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
  // The tint deepens from 0.12 to 0.18 under the mouse.
  painter.fillPath(box, withAlpha(primary, underMouse() ? 0.18 : 0.12));
  if (hasFocus()) painter.strokePath(box, QPen(primary, 2));
  QColor text = pal.color(QPalette::Text);
  // Disabled text is drawn at 38% opacity, and the arrow below takes the same colour.
  if (!isEnabled()) text = withAlpha(text, 0.38);
  painter.setPen(text);
  painter.setFont(font());
  // 14 pixels on the left and 36 on the right, which leaves room for the 24-pixel arrow drawn 34
  // pixels from the right edge.
  const QRect textBox = rect().adjusted(14, 0, -36, 0);
  painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
                   fontMetrics().elidedText(currentText(), Qt::ElideRight, textBox.width()));
  icons::paint(painter, QStringLiteral("arrow_drop_down"), text, QRectF(width() - 34, (height() - 24) / 2.0, 24, 24));
}

// ---- slider ----

Slider::Slider(const QString& name, int steps, QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  setAccessibleName(name);
  // A range of 0 to steps, moved one step per key or page press.
  setRange(0, steps);
  setPageStep(1);
  setSingleStep(1);
  setMinimumWidth(180);
  setMinimumHeight(36);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

void Slider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QStyleOptionSlider option;
  initStyleOption(&option);
  // The thumb sits where the style's handling expects it, so clicks and drags land on it.
  const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  // A disabled slider is drawn in the placeholder colour instead of the primary one.
  const QColor primary = isEnabled() ? palette().color(QPalette::Highlight) : palette().color(QPalette::PlaceholderText);
  const double y = height() / 2.0;
  // The track ends 10 pixels in from each side, the thumb's radius.
  const double left = 10, right = width() - 10.0;
  const double x = handle.center().x();
  painter.setPen(QPen(withAlpha(primary, 0.25), 4, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(left, y), QPointF(right, y));
  painter.setPen(QPen(primary, 4, Qt::SolidLine, Qt::RoundCap));
  // The filled part of the track runs from the left end to the thumb's centre.
  painter.drawLine(QPointF(left, y), QPointF(x, y));
  // A dot per step.
  const int steps = maximum() - minimum();
  // Dots only for 1 to 20 steps. With 4 steps on a 200-pixel widget, the track runs from 10 to 190
  // and the dots fall at 10, 55, 100, 145 and 190.
  if (steps > 0 && steps <= 20) {
    painter.setPen(Qt::NoPen);
    for (int i = 0; i <= steps; ++i) {
      const double at = left + (right - left) * i / steps;
      // Dots on the filled part use HighlightedText, so that they show against the primary colour.
      painter.setBrush(at <= x ? palette().color(QPalette::HighlightedText) : withAlpha(primary, 0.6));
      painter.drawEllipse(QPointF(at, y), 1.5, 1.5);
    }
  }
  // A translucent halo of radius 16 marks the thumb while it is focused or being dragged.
  if (hasFocus() || isSliderDown()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(primary, 0.2));
    painter.drawEllipse(QPointF(x, y), 16, 16);
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(primary);
  painter.drawEllipse(QPointF(x, y), 10, 10);
}

// ---- tabs ----

TabBar::TabBar(QWidget* parent) : QTabBar(parent) {
  setExpanding(true);
  setDrawBase(false);
  setCursor(Qt::PointingHandCursor);
  QFont f = font();
  f.setPixelSize(15);
  f.setWeight(QFont::DemiBold);
  setFont(f);
}

QSize TabBar::tabSizeHint(int index) const {
  const QSize base = QTabBar::tabSizeHint(index);
  // Every tab is 48 pixels tall and at least 72 wide.
  return QSize(std::max(base.width(), 72), 48);
}

void TabBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const QColor primary = pal.color(QPalette::Highlight);
  // A faint 1-pixel line along the bottom of the whole bar.
  painter.fillRect(QRect(0, height() - 1, width(), 1), withAlpha(pal.color(QPalette::PlaceholderText), 0.3));
  painter.setFont(font());
  for (int i = 0; i < count(); ++i) {
    const QRect tab = tabRect(i);
    const bool chosen = i == currentIndex();
    if (hasFocus() && chosen) {
      QPainterPath focus;
      // The focus background stops 6 pixels above the tab's bottom, clear of the indicator.
      focus.addRoundedRect(QRectF(tab).adjusted(4, 4, -4, -6), 8, 8);
      painter.fillPath(focus, withAlpha(primary, 0.12));
    }
    painter.setPen(chosen ? primary : pal.color(QPalette::PlaceholderText));
    painter.drawText(tab, Qt::AlignCenter, tabText(i));
    if (chosen) {
      const int textWidth = fontMetrics().horizontalAdvance(tabText(i));
      // The indicator is 16 pixels wider than the text, but at least 8 narrower than the tab: text
      // 60 wide in a 72 tab gives min(64, 76) = 64.
      const int indicator = std::min(tab.width() - 8, textWidth + 16);
      QPainterPath line;
      line.addRoundedRect(QRectF(tab.center().x() - indicator / 2.0, tab.bottom() - 2, indicator, 3), 1.5, 1.5);
      painter.fillPath(line, primary);
    }
  }
}

TabWidget::TabWidget(QWidget* parent) : QTabWidget(parent) {
  setTabBar(new TabBar(this));
  setDocumentMode(true);
  tabBar()->setExpanding(true);  // after the document mode, which turns it off
}

}  // namespace tavrello

#include "ui/widgets/focus_ring.h"

#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

namespace tavrello {

namespace {

constexpr const char* kSkipRing = "tavrelloNoFocusRing";
constexpr int kGap = 3;  // between the control and the ring, so that the ring never hides its edge

// A QFocusFrame only for what it is to assistive technology: nothing (Qt leaves focus frames out
// of the accessible tree). Its geometry and drawing are ours.
class Ring final : public QFocusFrame {
 public:
  explicit Ring(QWidget* parent) : QFocusFrame(parent) { setObjectName(QStringLiteral("focusRing")); }
  // `outline` is the ring's full rectangle in this widget's coordinates (it may reach past a
  // clipped edge).
  void setOutline(const QRectF& outline, const QColor& color) {
    _outline = outline;
    _color = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(_outline.adjusted(1, 1, -1, -1), 10, 10);
    painter.setPen(QPen(_color, 2));
    painter.drawPath(path);
  }

 private:
  QRectF _outline;
  QColor _color;
};

bool movesFocus(int key) {
  switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
      return true;
    default:
      return false;
  }
}

// Bright on a dark ground, deep on a light one: visible against both.
QColor ringColor(const QWidget* focus) {
  const QWidget* ground = focus->parentWidget() ? focus->parentWidget() : focus;
  const bool light = ground->palette().color(QPalette::Window).lightness() > 128;
  return light ? QColor(0x00, 0x5F, 0xB8) : theme::brandColor();
}

}  // namespace

KeyboardAids* KeyboardAids::install() {
  static QPointer<KeyboardAids> installed;
  if (!installed) installed = new KeyboardAids();
  return installed;
}

KeyboardAids::KeyboardAids() : QObject(qApp) {
  qApp->installEventFilter(this);
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
}

KeyboardAids::~KeyboardAids() {
  unwatchChain();
  delete _ring;
}

void KeyboardAids::skipRing(QWidget* widget) { widget->setProperty(kSkipRing, true); }

QWidget* KeyboardAids::ring() const { return _ring && _ring->isVisible() ? _ring.data() : nullptr; }

bool KeyboardAids::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (watched != QApplication::focusWidget()) break;  // once per key, at the focused widget
      if (movesFocus(key->key()) && !_keyboard) {
        _keyboard = true;
        follow(QApplication::focusWidget());
      }
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat() &&
          key->modifiers() == Qt::NoModifier) {
        auto* button = qobject_cast<QAbstractButton*>(watched);
        // A dialog presses its focused push button itself.
        const bool dialogHandles = qobject_cast<QPushButton*>(watched) && qobject_cast<QDialog*>(button->window());
        if (button && button->isEnabled() && !dialogHandles) {
          _keyboard = true;
          button->click();
          return true;
        }
      }
      break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
      if (_keyboard) {
        _keyboard = false;
        follow(nullptr);
      }
      break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
      // After the widget has taken its new place (and a parent has laid out its children).
      if (_watched.contains(qobject_cast<QWidget*>(watched)) && !_placing) {
        _placing = true;
        QMetaObject::invokeMethod(this, [this] {
          _placing = false;
          place();
        }, Qt::QueuedConnection);
      }
      break;
    default:
      break;
  }
  return false;
}

void KeyboardAids::follow(QWidget* focus) {
  if (!_keyboard || !focus || focus->property(kSkipRing).toBool()) focus = nullptr;
  if (focus != _focus) {
    unwatchChain();
    _focus = focus;
    if (focus) watchChain(focus);
  }
  place();
}

void KeyboardAids::watchChain(QWidget* focus) {
  for (QWidget* w = focus; w; w = w->isWindow() ? nullptr : w->parentWidget()) _watched << w;
}

void KeyboardAids::unwatchChain() { _watched.clear(); }

void KeyboardAids::place() {
  QWidget* focus = _focus;
  if (!focus || !focus->isVisible()) {
    if (_ring) _ring->hide();
    return;
  }
  QWidget* window = focus->window();
  const QRect outline(focus->mapTo(window, QPoint(0, 0)) - QPoint(kGap, kGap),
                      focus->size() + QSize(2 * kGap, 2 * kGap));
  // Only what is in view: a control half scrolled away gets half a ring, not one over the title bar.
  QRect shown = outline;
  for (QWidget* w = focus->parentWidget(); w && w != window; w = w->parentWidget()) {
    shown &= QRect(w->mapTo(window, QPoint(0, 0)), w->size()).adjusted(-kGap, -kGap, kGap, kGap);
  }
  if (shown.isEmpty()) {
    if (_ring) _ring->hide();
    return;
  }
  if (!_ring) _ring = new Ring(window);
  if (_ring->parentWidget() != window) _ring->setParent(window);
  auto* ring = static_cast<Ring*>(_ring.data());
  ring->setGeometry(shown);
  ring->setOutline(QRectF(outline.translated(-shown.topLeft())), ringColor(focus));
  ring->show();
  ring->raise();
}

}  // namespace tavrello

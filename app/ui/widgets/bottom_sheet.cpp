/*
 * Covers the whole host with a dimmed overlay and lays a white panel along its bottom edge,
 * holding a drag handle above the given content. The sheet filters events on its host to keep
 * covering it as it resizes, and on the panel and handle to follow vertical drags. place sets the
 * panel to 9/16 of the overlay's height, pushed down by any positive drag offset. A release past a
 * third of the panel's height, or a press outside the panel, calls dismiss, which hides the sheet,
 * emits dismissed once and deletes it later.
 */
#include "ui/widgets/bottom_sheet.h"

#include "ui/theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace tavrello {
namespace {
class Panel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Extending the shape 20 pixels below the widget pushes its bottom rounded corners out of
    // view.
    const QRectF r = QRectF(rect()).adjusted(0, 0, 0, 20);  // only the top corners show rounded
    path.addRoundedRect(r, 20, 20);
    painter.fillPath(path, Qt::white);
  }
};

class Handle : public QWidget {
 public:
  explicit Handle(QWidget* parent) : QWidget(parent) { setFixedSize(40, 4); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(0xFFE0E0E0u));
    painter.drawRoundedRect(rect(), 2, 2);
  }
};
}  // namespace

BottomSheet::BottomSheet(QWidget* host, QWidget* content) : QWidget(host), _panel(new Panel(this)) {
  setObjectName(QStringLiteral("bottomSheet"));
  setAccessibleName(QStringLiteral("Close sheet"));
  _panel->setObjectName(QStringLiteral("bottomSheetPanel"));
  // The form inside is drawn on white whatever the theme: in the light scheme's colours.
  QPalette light = theme::lightPalette();
  // The panel's own colours are overridden to white grounds and near-black text on top of the
  // light palette.
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::Base, Qt::white);
  light.setColor(QPalette::Text, QColor(0x21, 0x21, 0x21));
  light.setColor(QPalette::WindowText, QColor(0x21, 0x21, 0x21));
  _panel->setPalette(light);
  auto* layout = new QVBoxLayout(_panel);
  // The 12-pixel top margin is the space above the handle.
  layout->setContentsMargins(0, 12, 0, 0);
  layout->setSpacing(0);
  auto* handle = new Handle(_panel);
  handle->setObjectName(QStringLiteral("dragHandle"));
  handle->setCursor(Qt::SizeVerCursor);
  layout->addWidget(handle, 0, Qt::AlignHCenter);
  // Reparenting puts the content under the panel, so Qt deletes it along with the sheet.
  content->setParent(_panel);
  layout->addWidget(content, 1);
  _panel->installEventFilter(this);
  handle->installEventFilter(this);
  host->installEventFilter(this);
  // The overlay must have the host's size before place, which derives the panel's geometry from
  // it.
  setGeometry(host->rect());
  place();
  show();
  // Raised above the host's other children so that the dim and the panel cover them.
  raise();
}

void BottomSheet::place(int dragOffset) {
  // For example, an 800-pixel overlay gives a 450 panel whose top is at 350; a drag of 100 puts it
  // at 450. A negative offset counts as 0, so the panel cannot be dragged above its resting place.
  const int height = this->height() * 9 / 16;
  _panel->setGeometry(0, this->height() - height + std::max(0, dragOffset), width(), height);
}

void BottomSheet::dismiss() {
  // A second call, say a release after a click outside, neither emits again nor schedules a second
  // deletion.
  if (_dismissed) return;
  _dismissed = true;
  hide();
  Q_EMIT dismissed();
  // Deleted later, as dismiss runs inside this object's own event handling.
  deleteLater();
}

bool BottomSheet::eventFilter(QObject* watched, QEvent* event) {
  // A host resize refits the overlay and keeps the current drag offset.
  if (watched == parent() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    place(_dragOffset);
    return false;
  }
  if (watched == parent()) return false;
  // Dragging the sheet down: past a third of its height it closes, otherwise it settles back.
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      // Global coordinates, because the panel moves under the pointer while it is dragged and
      // local positions would shift with it.
      _dragStart = static_cast<QMouseEvent*>(event)->globalPosition().toPoint().y();
      break;
    case QEvent::MouseMove:
      // _dragStart is -1 until a press; moves without one are ignored.
      if (_dragStart >= 0) {
        _dragOffset = static_cast<QMouseEvent*>(event)->globalPosition().toPoint().y() - _dragStart;
        place(_dragOffset);
      }
      break;
    case QEvent::MouseButtonRelease:
      if (_dragStart >= 0) {
        // With a 450-pixel panel the sheet closes once the offset exceeds 150.
        const bool far = _dragOffset > _panel->height() / 3;
        _dragStart = -1;
        _dragOffset = 0;
        if (far) {
          dismiss();
        } else {
          place();
        }
      }
      break;
    default:
      break;
  }
  // Always returns false, so the panel and the handle still receive every event.
  return false;
}

void BottomSheet::mousePressEvent(QMouseEvent* event) {
  // A click on the dimmed area outside the panel.
  if (!_panel->geometry().contains(event->position().toPoint())) dismiss();
}

void BottomSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A translucent black, alpha 138 of 255, dims the host behind the panel.
  painter.fillRect(rect(), QColor(0, 0, 0, 138));
}

}  // namespace tavrello

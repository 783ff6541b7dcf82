/*
 * Previews the chat word appearance by painting an "Outgoing" and an "Incoming" sample rendered
 * through WordAnimation::render with the given settings, centred as a pair. setSettings replaces
 * the settings, then asks for new geometry and a repaint, since the size hint depends on font and
 * outline size.
 */
#include "ui/screens/chat/chat_preview.h"

#include "ui/widgets/word_animation.h"

#include <QPainter>

namespace tavrello {

ChatPreview::ChatPreview(const ChatSettings& settings, QWidget* parent) : QWidget(parent), _settings(settings) {
  setAccessibleName(QStringLiteral("Chat appearance preview"));
}

void ChatPreview::setSettings(const ChatSettings& settings) {
  _settings = settings;
  updateGeometry();
  update();
}

QSize ChatPreview::minimumSizeHint() const {
  // The words keep their size when the page is short: the page scrolls instead.
  return {120, sizeHint().height()};
}

QSize ChatPreview::sizeHint() const {
  // One line is 1.4 times the font size plus the outline on both sides; size 20 and outline 2 give
  // 32, so the hint is 240 wide and 64 + kLineGap + 16 high.
  const int line = static_cast<int>(_settings.fontSize * 1.4 + 2 * _settings.outlineSize);
  return {240, 2 * line + static_cast<int>(kLineGap) + 16};
}

void ChatPreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const qreal ratio = devicePixelRatioF();
  const QFont font = wordFont(_settings.fontFamily, _settings.fontSize);
  const auto line = [&](const QString& text, quint32 rgba) {
    const QColor color = QColor::fromRgba(rgba);
    // With bold set, the outline uses the text colour itself; otherwise the configured outline
    // colour.
    const QColor outline = _settings.isBold ? color : QColor::fromRgba(_settings.outlineColor);
    return WordAnimation::render(_settings.alwaysUppercase ? text.toUpper() : text, font, color, _settings.isOutlined,
                                 _settings.outlineSize, outline, ratio);
  };
  const QPixmap outgoing = line(QStringLiteral("Outgoing"), _settings.outgoingColor);
  const QPixmap incoming = line(QStringLiteral("Incoming"), _settings.incomingColor);
  const QSizeF a = outgoing.deviceIndependentSize();
  const QSizeF b = incoming.deviceIndependentSize();
  const double total = a.height() + kLineGap + b.height();
  // Both lines are centred vertically as one block; a block taller than the widget gives a
  // negative top and is cut at both edges.
  const double top = (height() - total) / 2.0;
  // The opacity applies to both samples.
  painter.setOpacity(_settings.wordOpacity);
  painter.drawPixmap(QPointF((width() - a.width()) / 2.0, top), outgoing);
  painter.drawPixmap(QPointF((width() - b.width()) / 2.0, top + a.height() + kLineGap), incoming);
}

}  // namespace tavrello

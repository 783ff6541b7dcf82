#include "ui/screens/chat/animations_container.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace tavrello {

namespace {

// A read-only text whose content is the latest incoming words.
class WordAreaAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit WordAreaAccessible(AnimationsContainer* area) : QAccessibleWidget(area, QAccessible::StaticText) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return area()->accessibleText();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = true;
    return s;
  }

  // QAccessibleTextInterface
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return characterCount(); }
  void setCursorPosition(int) override {}
  QString text(int start, int end) const override { return area()->accessibleText().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(area()->accessibleText().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }

 private:
  AnimationsContainer* area() const { return static_cast<AnimationsContainer*>(widget()); }
};

QAccessibleInterface* wordAreaFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("tavrello::AnimationsContainer") && object && object->isWidgetType()) {
    return new WordAreaAccessible(static_cast<AnimationsContainer*>(object));
  }
  return nullptr;
}

}  // namespace

AnimationsContainer::AnimationsContainer(chat::DisplayVariant variant, Clock& clock, QWidget* parent)
    : QWidget(parent), _variant(variant), _clock(clock), _ticker(clock) {
  static const bool registered = [] {
    QAccessible::installFactory(wordAreaFactory);
    return true;
  }();
  Q_UNUSED(registered);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setAccessibleName(QStringLiteral("Incoming words"));
  connect(&_ticker, &chat::FrameTicker::tick, this, &AnimationsContainer::onTick);
}

AnimationsContainer::~AnimationsContainer() = default;

void AnimationsContainer::setWords(const QStringList& outgoing, const QStringList& incoming,
                                   const ChatSettings& settings) {
  _specs = chat::buildWordSpecs(outgoing, incoming, settings, _variant);
  const qint64 now = _clock.nowMs();
  _timeline.update(_specs, now);
  QHash<QString, std::shared_ptr<WordAnimation>> kept;
  for (const chat::WordSpec& shown : _specs) {
    auto existing = _animations.value(shown.identity);
    if (existing) {
      existing->setSpec(shown);
    } else {
      existing = std::make_shared<WordAnimation>(shown);
    }
    kept.insert(shown.identity, existing);
  }
  _animations = std::move(kept);
  if (_timeline.isRunning(now)) _ticker.start();
  update();
}

void AnimationsContainer::announce(const QString& word) {
  _spoken << word;
  while (_spoken.size() > kSpokenWords) _spoken.removeFirst();
  const QString previous = _spokenText;
  _spokenText = _spoken.join(u' ');
  setAccessibleDescription(_spokenText);
  // One text-changed event per word; the whole recent text stays available for review.
  QAccessibleTextUpdateEvent event(this, 0, previous, _spokenText);
  QAccessible::updateAccessibility(&event);
  Q_EMIT accessibleTextChanged(word);
}

double AnimationsContainer::progressOf(const QString& identity) const {
  return _timeline.progress(identity, _clock.nowMs());
}

const WordAnimation* AnimationsContainer::animation(const QString& identity) const {
  return _animations.value(identity).get();
}

void AnimationsContainer::onTick() {
  if (!_timeline.isRunning(_clock.nowMs())) _ticker.stop();
  update();
}

void AnimationsContainer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const qint64 now = _clock.nowMs();
  const QSizeF area = size();
  const qreal ratio = devicePixelRatioF();
  for (const chat::WordSpec& shown : _specs) {
    const auto& animation = _animations.value(shown.identity);
    if (animation) animation->paint(painter, area, _timeline.progress(shown.identity, now), ratio);
  }
}

}  // namespace tavrello

/*
 * Animates the chat's words and exposes the latest incoming ones to screen readers. setWords
 * rebuilds the word specs, updates the timeline, reuses the WordAnimation of each identity still
 * present and starts the frame ticker while the timeline runs. Each rebuild, tick or resize calls
 * advanceTo, which computes every word's frame from its start and duration and repaints only the
 * union of the old and new covered areas; paintEvent then draws those stored frames. announce
 * keeps a rolling text of the last kSpokenWords words and reports removals and insertions through
 * an accessibility interface installed once per process.
 */
#include "ui/screens/chat/animations_container.h"

#include "ui/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace tavrello {

namespace {

// A read-only text whose content is the latest incoming words.
class WordAreaAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit WordAreaAccessible(AnimationsContainer* area) : QAccessibleWidget(area, QAccessible::StaticText) {}

  // Exposes the text interface so screen readers can read and review the words, not just the
  // widget's name.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return area()->accessibleText();
    return QAccessibleWidget::text(t);
  }
  // Reported read-only so assistive technology does not offer editing.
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
  // The caret is reported at the end of the text, after the newest word.
  int cursorPosition() const override { return characterCount(); }
  void setCursorPosition(int) override {}
  // Slices with end exclusive: start 0 and end 5 of "hello there" give "hello".
  QString text(int start, int end) const override { return area()->accessibleText().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(area()->accessibleText().size()); }
  QRect characterRect(int) const override { return {}; }
  // -1 reports that no point maps to a character, matching the empty character rectangles.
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
  // A function-local static installs the factory once per process, however many displays are
  // built.
  static const bool registered = [] {
    QAccessible::installFactory(wordAreaFactory);
    return true;
  }();
  Q_UNUSED(registered);
  // Mouse events pass through to what lies beneath, and no background is painted, so only the
  // words cover it.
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
  // Only identities in the new specs survive; animations of words that left the lists are released
  // when _animations is replaced below.
  QHash<QString, std::shared_ptr<WordAnimation>> kept;
  _live.clear();
  _live.reserve(_specs.size());
  for (const chat::WordSpec& shown : _specs) {
    // An identity already shown keeps its animation object and just gets the new spec, so its
    // state carries across rebuilds.
    auto existing = _animations.value(shown.identity);
    if (existing) {
      existing->setSpec(shown);
    } else {
      existing = std::make_shared<WordAnimation>(shown);
    }
    kept.insert(shown.identity, existing);
    // Start and duration are copied from the timeline so advanceTo needs no lookups per frame.
    _live.push_back(LiveWord{existing, _timeline.startOf(shown.identity), shown.durationMs});
  }
  _animations = std::move(kept);
  // The ticker is only started here; onTick stops it once the timeline is no longer running.
  if (_timeline.isRunning(now)) _ticker.start();
  // Places the words at once rather than waiting for the first tick.
  advanceTo(now);
}

void AnimationsContainer::announce(const QString& word) {
  // The oldest word leaves the reviewable text first, as a removal: screen readers speak
  // insertions, so each arriving word is spoken once and nothing before it again.
  if (_spoken.size() >= kSpokenWords) {
    const QString oldest = _spoken.takeFirst();
    // The separating space after the oldest word goes with it unless it was the only word; with
    // "hi" oldest and others after it, "hi " (3 characters) is removed at position 0.
    const QString removed = _spoken.isEmpty() ? oldest : oldest + u' ';
    _spokenText.remove(0, removed.size());
    QAccessibleTextRemoveEvent removal(this, 0, removed);
    a11y::tell(removal);
  }
  // The new word starts after the existing text and one space: text "a b" (3 characters) gives
  // position 4, an empty text gives 0.
  const int position = _spokenText.isEmpty() ? 0 : int(_spokenText.size()) + 1;
  _spoken << word;
  _spokenText = _spoken.join(u' ');
  QAccessibleTextInsertEvent insertion(this, position, word);
  a11y::tell(insertion);
  // The signal carries only the inserted word, not the whole text.
  Q_EMIT accessibleTextChanged(word);
}

double AnimationsContainer::progressOf(const QString& identity) const {
  return _timeline.progress(identity, _clock.nowMs());
}

const WordAnimation* AnimationsContainer::animation(const QString& identity) const {
  return _animations.value(identity).get();
}

std::optional<QRect> AnimationsContainer::wordsArea() const {
  QRectF covered;
  for (const LiveWord& word : _live) {
    // A single word without known bounds makes the whole area unknown.
    if (!word.bounds) return std::nullopt;
    covered |= *word.bounds;
  }
  return covered.toAlignedRect();
}

void AnimationsContainer::advanceTo(qint64 nowMs) {
  const QSizeF area = size();
  // A shown display renders new words here rather than in paint, so that their first frame
  // repaints only the band they appear in.
  const bool shown = isVisible();
  const qreal ratio = devicePixelRatioF();
  for (LiveWord& word : _live) {
    if (shown) word.animation->prepare(area, ratio);
    // Progress is elapsed time over duration clamped to 0..1, and a zero or negative duration
    // jumps to the end frame; start 1000, duration 400 and now 1200 give 0.5.
    const double t = word.durationMs <= 0
                         ? 1.0
                         : std::clamp(static_cast<double>(nowMs - word.startMs) / word.durationMs, 0.0, 1.0);
    word.frame = chat::wordFrameAt(t);
    word.bounds = word.animation->boundsAt(area, word.frame);
  }
  // Only the band the words move through is repainted, so the screen under the words (and the
  // widgets beside them) is not redrawn on every frame.
  const std::optional<QRect> next = wordsArea();
  if (!next) {
    // With the area unknown the whole widget is repainted and counted as shown, so the next frame
    // clears all of it too.
    update();
    _shown = rect();
    return;
  }
  // The union covers where words were, to erase them, and where they are now; a word moving from x
  // 10–50 to 30–70 dirties 10–70.
  const QRect dirty = _shown | *next;
  if (!dirty.isEmpty()) update(dirty);
  _shown = *next;
}

void AnimationsContainer::onTick() {
  const qint64 now = _clock.nowMs();
  // Stopping before advancing still lets this last tick draw the final frame.
  if (!_timeline.isRunning(now)) _ticker.stop();
  advanceTo(now);
}

void AnimationsContainer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The whole widget counts as previously covered, so the first frame after a resize clears
  // everything.
  _shown = rect();
  advanceTo(_clock.nowMs());  // the words' places depend on the size
}

void AnimationsContainer::paintEvent(QPaintEvent* event) {
  // Draws the frame the last tick moved the words to, which is what the repainted area was
  // worked out for.
  QPainter painter(this);
  const QSizeF area = size();
  const QRectF dirty = event->rect();
  const qreal ratio = devicePixelRatioF();
  for (LiveWord& word : _live) {
    // Words with unknown bounds are always painted; known ones outside the dirty rectangle are
    // skipped.
    if (word.bounds && !word.bounds->intersects(dirty)) continue;
    word.animation->paint(painter, area, word.frame, ratio);
  }
}

}  // namespace tavrello

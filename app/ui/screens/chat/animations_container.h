#pragma once

#include "core/chat/word_timeline.h"
#include "ui/widgets/word_animation.h"

#include <QHash>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace tavrello {

// The word display: turns the lists of outgoing and incoming words into animated words. Each word
// keeps its clock for as long as its identity stays in the lists. For screen readers it is a text
// that holds the latest incoming words, with a text-changed event for each new one.
class AnimationsContainer : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSpokenWords = 8;

  explicit AnimationsContainer(chat::DisplayVariant variant, Clock& clock = Clock::instance(),
                               QWidget* parent = nullptr);
  ~AnimationsContainer() override;

  // Rebuilds the display from the lists (oldest first) and the appearance settings.
  void setWords(const chat::ShownWords& outgoing, const chat::ShownWords& incoming, const ChatSettings& settings);
  // Tells assistive technology that a word came in.
  void announce(const QString& word);

  // What assistive technology reads: the latest incoming words.
  QString accessibleText() const { return _spokenText; }
  const std::vector<chat::WordSpec>& specs() const { return _specs; }
  double progressOf(const QString& identity) const;
  const WordAnimation* animation(const QString& identity) const;
  chat::FrameTicker& ticker() { return _ticker; }

 Q_SIGNALS:
  // Raised with each text-changed event given to assistive technology: the word inserted.
  void accessibleTextChanged(const QString& inserted);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void onTick();
  // Moves every word to its frame at `nowMs`, then repaints what the words covered on the last
  // frame and what they cover now.
  void advanceTo(qint64 nowMs);
  // The area the words cover in their current frames; none when some word's size is not known yet.
  std::optional<QRect> wordsArea() const;

  chat::DisplayVariant _variant;
  Clock& _clock;
  chat::FrameTicker _ticker;
  chat::WordTimeline _timeline;
  std::vector<chat::WordSpec> _specs;
  QHash<QString, std::shared_ptr<WordAnimation>> _animations;
  // The words in paint order with their clocks, so that a frame looks nothing up.
  struct LiveWord {
    std::shared_ptr<WordAnimation> animation;
    qint64 startMs = 0;
    int durationMs = 0;
    chat::WordFrame frame;  // where the word is on the frame shown
    std::optional<QRectF> bounds;  // and the area it covers there, when known
  };
  std::vector<LiveWord> _live;
  QRect _shown;  // what the words covered when last repainted
  QStringList _spoken;
  QString _spokenText;
};

}  // namespace tavrello

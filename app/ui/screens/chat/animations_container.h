#pragma once

#include "core/chat/word_timeline.h"
#include "ui/widgets/word_animation.h"

#include <QHash>
#include <QStringList>
#include <QWidget>

#include <memory>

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
  void setWords(const QStringList& outgoing, const QStringList& incoming, const ChatSettings& settings);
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

 private:
  void onTick();

  chat::DisplayVariant _variant;
  Clock& _clock;
  chat::FrameTicker _ticker;
  chat::WordTimeline _timeline;
  std::vector<chat::WordSpec> _specs;
  QHash<QString, std::shared_ptr<WordAnimation>> _animations;
  QStringList _spoken;
  QString _spokenText;
};

}  // namespace tavrello

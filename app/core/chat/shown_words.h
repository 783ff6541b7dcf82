#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace tavrello::chat {

// One word on screen. Its id is given where the word is created, so that two equal words (an "ok"
// now and another ten seconds later) keep their own animations and leave at their own times.
struct ShownWord {
  quint64 id = 0;
  QString text;
  bool operator==(const ShownWord&) const = default;
};
using ShownWords = std::vector<ShownWord>;

// The words of one direction on screen, oldest first.
class WordList {
 public:
  // Adds the word under a new id (unique in the process) and returns the id.
  quint64 add(const QString& text);
  void remove(quint64 id);
  void clear() { _words.clear(); }
  const ShownWords& words() const { return _words; }
  QStringList texts() const;
  bool isEmpty() const { return _words.empty(); }

 private:
  ShownWords _words;
};

}  // namespace tavrello::chat

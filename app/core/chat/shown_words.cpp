/*
 * Keeps the words of one direction in order, each under an id from one process-wide counter, so
 * equal texts are removed one at a time.
 */
#include "core/chat/shown_words.h"

namespace tavrello::chat {

quint64 WordList::add(const QString& text) {
  // Shared by every list, so ids keep rising across lists; the first id handed out is 1.
  static quint64 lastId = 0;
  const quint64 id = ++lastId;
  _words.push_back(ShownWord{id, text});
  return id;
}

void WordList::remove(quint64 id) {
  std::erase_if(_words, [id](const ShownWord& word) { return word.id == id; });
}

QStringList WordList::texts() const {
  QStringList texts;
  texts.reserve(static_cast<qsizetype>(_words.size()));
  for (const ShownWord& word : _words) texts << word.text;
  return texts;
}

}  // namespace tavrello::chat

#pragma once

#include "core/chat/shown_words.h"

namespace tavrello::testing {

// Words as a display gets them, with ids 1, 2, … in list order (a lone incoming "hi" is in_hi_1).
inline chat::ShownWords shownWords(const QStringList& texts) {
  chat::ShownWords words;
  quint64 id = 0;
  for (const QString& text : texts) words.push_back(chat::ShownWord{++id, text});
  return words;
}

}  // namespace tavrello::testing

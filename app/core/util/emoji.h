#pragma once

#include <QString>

namespace tavrello {

// Whether typing this text finishes a word at once: any character outside the basic plane,
// dingbats, miscellaneous symbols, arrows, keycaps and a few single symbols such as © and ™.
// Matched anywhere in the text, over UTF-16 code units.
bool isEmojiCharacter(const QString& text);

// Whether a word is drawn enlarged: exactly one grapheme cluster (after trimming) whose first
// code point lies in the pictograph ranges.
bool isEnlargedEmoji(const QString& word);

// Number of user-perceived characters (grapheme clusters).
int graphemeCount(const QString& text);

// The text without its last grapheme cluster.
QString withoutLastGrapheme(const QString& text);

}  // namespace tavrello

#pragma once

#include <QString>

namespace tavrello {

// What a screen reader should say for a text made only of emoji ("👍" -> "thumbs up"); texts
// with any other character come back unchanged. An emoji without a known name is "emoji".
QString spokenText(const QString& text);

// Whether the text is made only of emoji (pictographs), white space aside.
bool isEmojiOnly(const QString& text);

}  // namespace tavrello

#pragma once

#include <QString>

namespace tavrello::chat {

// Typing markers: recognised only as the whole payload, compared exactly.
inline constexpr char kTypingStart[] = "__TYPING_START__";
inline constexpr char kTypingStop[] = "__TYPING_STOP__";

inline bool isTypingStart(const QString& text) { return text == QLatin1String(kTypingStart); }
inline bool isTypingStop(const QString& text) { return text == QLatin1String(kTypingStop); }

// The greeting shown as if the peer had sent it.
inline const QString kGreetingWord = QStringLiteral("READY ... \u2728");

// What became of one payload handed to the data channel.
enum class SendOutcome { sent, channelNotOpen, tooLarge };

QString toString(SendOutcome outcome);

}  // namespace tavrello::chat

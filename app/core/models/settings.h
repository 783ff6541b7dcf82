/*
 * Settings are plain value structs with defaults. Each has a Changes struct of optionals, so a
 * copy can replace some fields and keep the rest. Records compare field by field through the
 * defaulted ==, so a copy made with no changes equals its source.
 */
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavrello {

// The explicit values fix each choice's integer, which any cast to or from int relies on.
enum class ThemeMode { system = 0, light = 1, dark = 2 };
enum class HistoryTapAction { call = 0, requestCallback = 1, askEachTime = 2 };

// "HistoryTapAction.call" and so on.
QString toString(HistoryTapAction action);

// Immutable records: change one by copying it with some fields replaced, e.g.
// `settings.copyWith({.themeMode = ThemeMode::light})`.
struct GeneralSettings {
  bool silentMode = false;
  bool minimizeOnHangup = true;
  bool confirmHangup = true;
  bool confirmCall = false;
  ThemeMode themeMode = ThemeMode::system;
  // For example, 2000 sends after two seconds.
  int autoSendDelay = 2000;  // milliseconds; 0 disables
  bool hapticFeedback = true;
  bool startOnStartup = false;
  bool showWelcomeMessage = true;
  bool textToSpeech = false;
  double ttsRate = 0.5;
  double ttsPitch = 1.0;
  QString ttsVoice;  // empty: the engine's default voice
  // Matches the fallback in tapOutcome, which also calls.
  HistoryTapAction historyTapAction = HistoryTapAction::call;
  // Empty means no review request has been recorded.
  std::optional<QDateTime> lastReviewRequest;

  struct Changes {
    std::optional<bool> silentMode;
    std::optional<bool> minimizeOnHangup;
    std::optional<bool> confirmHangup;
    std::optional<bool> confirmCall;
    std::optional<ThemeMode> themeMode;
    std::optional<int> autoSendDelay;
    std::optional<bool> hapticFeedback;
    std::optional<bool> startOnStartup;
    std::optional<bool> showWelcomeMessage;
    std::optional<bool> textToSpeech;
    std::optional<double> ttsRate;
    std::optional<double> ttsPitch;
    std::optional<QString> ttsVoice;
    std::optional<HistoryTapAction> historyTapAction;
    // Nested: a set outer value means change, and an empty inner value then clears the date.
    std::optional<std::optional<QDateTime>> lastReviewRequest;
  };
  GeneralSettings copyWith(const Changes& changes) const;

  bool operator==(const GeneralSettings&) const = default;
};

struct ChatSettings {
  QString fontFamily = QStringLiteral("Poppins");
  double fontSize = 32.0;
  bool isOutlined = true;
  double outlineSize = 3.0;
  quint32 outlineColor = 0xFFFFFFFF;
  double animationSpeed = 0.4;
  quint32 outgoingColor = 0xFF0000FF;
  quint32 incomingColor = 0xFFFF00FF;
  double wordOpacity = 1.0;
  bool showWordTrail = false;
  bool alwaysUppercase = false;
  // copyWith does not enforce this; a Changes that sets only isBold leaves isOutlined as it was.
  bool isBold = false;  // implies isOutlined

  struct Changes {
    std::optional<QString> fontFamily;
    std::optional<double> fontSize;
    std::optional<bool> isOutlined;
    std::optional<double> outlineSize;
    std::optional<quint32> outlineColor;
    std::optional<double> animationSpeed;
    std::optional<quint32> outgoingColor;
    std::optional<quint32> incomingColor;
    std::optional<double> wordOpacity;
    std::optional<bool> showWordTrail;
    std::optional<bool> alwaysUppercase;
    std::optional<bool> isBold;
  };
  ChatSettings copyWith(const Changes& changes) const;

  bool operator==(const ChatSettings&) const = default;
};

struct PresetWordsSettings {
  // Calls defaultWords for each default-built record.
  QStringList presetWords = defaultWords();

  static QStringList defaultWords();
  PresetWordsSettings copyWith(std::optional<QStringList> words) const {
    // An absent list keeps the current words; a given empty list replaces them with none.
    return PresetWordsSettings{words.value_or(presetWords)};
  }
  bool operator==(const PresetWordsSettings&) const = default;
};

// Holds no state; the duration is a constexpr function, so it can be used in constant expressions.
struct AnimationSettings {
  // The slowest word animation; every word's duration derives from it and animationSpeed.
  static constexpr int getMaxAnimationDurationInMilliseconds() { return 13000; }
};

}  // namespace tavrello

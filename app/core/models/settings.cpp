/*
 * Settings helpers give each history-tap choice a name, copy the general and chat records field by
 * field, and list the default preset words. Each copyWith starts from a full copy and replaces
 * only the fields whose Changes member holds a value, so an empty Changes yields an equal record.
 */
#include "core/models/settings.h"

namespace tavrello {

QString toString(HistoryTapAction action) {
  switch (action) {
    case HistoryTapAction::call: return QStringLiteral("HistoryTapAction.call");
    case HistoryTapAction::requestCallback: return QStringLiteral("HistoryTapAction.requestCallback");
    case HistoryTapAction::askEachTime: return QStringLiteral("HistoryTapAction.askEachTime");
  }
  // Reached only for a value outside the three enumerators, and then gives empty text.
  return {};
}

GeneralSettings GeneralSettings::copyWith(const Changes& c) const {
  GeneralSettings s = *this;
  if (c.silentMode) s.silentMode = *c.silentMode;
  if (c.minimizeOnHangup) s.minimizeOnHangup = *c.minimizeOnHangup;
  if (c.confirmHangup) s.confirmHangup = *c.confirmHangup;
  if (c.confirmCall) s.confirmCall = *c.confirmCall;
  if (c.themeMode) s.themeMode = *c.themeMode;
  if (c.autoSendDelay) s.autoSendDelay = *c.autoSendDelay;
  if (c.hapticFeedback) s.hapticFeedback = *c.hapticFeedback;
  if (c.startOnStartup) s.startOnStartup = *c.startOnStartup;
  if (c.showWelcomeMessage) s.showWelcomeMessage = *c.showWelcomeMessage;
  if (c.textToSpeech) s.textToSpeech = *c.textToSpeech;
  if (c.ttsRate) s.ttsRate = *c.ttsRate;
  if (c.ttsPitch) s.ttsPitch = *c.ttsPitch;
  if (c.ttsVoice) s.ttsVoice = *c.ttsVoice;
  if (c.historyTapAction) s.historyTapAction = *c.historyTapAction;
  // A set outer value holding an empty inner one clears the date, while an unset outer value keeps
  // it.
  if (c.lastReviewRequest) s.lastReviewRequest = *c.lastReviewRequest;
  return s;
}

ChatSettings ChatSettings::copyWith(const Changes& c) const {
  ChatSettings s = *this;
  if (c.fontFamily) s.fontFamily = *c.fontFamily;
  if (c.fontSize) s.fontSize = *c.fontSize;
  if (c.isOutlined) s.isOutlined = *c.isOutlined;
  if (c.outlineSize) s.outlineSize = *c.outlineSize;
  if (c.outlineColor) s.outlineColor = *c.outlineColor;
  if (c.animationSpeed) s.animationSpeed = *c.animationSpeed;
  if (c.outgoingColor) s.outgoingColor = *c.outgoingColor;
  if (c.incomingColor) s.incomingColor = *c.incomingColor;
  if (c.wordOpacity) s.wordOpacity = *c.wordOpacity;
  if (c.showWordTrail) s.showWordTrail = *c.showWordTrail;
  if (c.alwaysUppercase) s.alwaysUppercase = *c.alwaysUppercase;
  // isBold is copied as given; nothing here turns on isOutlined along with it.
  if (c.isBold) s.isBold = *c.isBold;
  return s;
}

// Builds a fresh list on each call; as the member default of PresetWordsSettings, it gives every
// default-built record its own fifteen words.
QStringList PresetWordsSettings::defaultWords() {
  return {QStringLiteral("👍"), QStringLiteral("😜"), QStringLiteral("lol"), QStringLiteral("omg"),
          QStringLiteral("hmm"), QStringLiteral("bet"), QStringLiteral("brb"), QStringLiteral("ttyl"),
          QStringLiteral("thx"), QStringLiteral("np"),  QStringLiteral("idk"), QStringLiteral("fr"),
          QStringLiteral("rn"),  QStringLiteral("oof"), QStringLiteral("ngl")};
}

}  // namespace tavrello

/*
 * Names every key the preference store uses, for both PreferencesService (account identity, auth
 * token, pending-call details) and SettingsService (general, chat and preset-word settings), so
 * the two services read and write the same file under the same names. Each name is a constexpr
 * char array that callers turn into a QString with QString::fromLatin1 before use.
 */
#pragma once

// Every preference key of the application, whoever owns it. Keys are case-sensitive.
namespace tavrello::prefkeys {

// Goes through the secret store built over the preference store, never through direct plain
// getString or setString calls.
inline constexpr char kAuthToken[] = "auth_token";
inline constexpr char kUserId[] = "user_id";
inline constexpr char kUsername[] = "username";
// Holds only a path; getAvatarUrl prefixes the configured web base URL when reading.
inline constexpr char kAvatarUrl[] = "avatarUrl";
inline constexpr char kPendingCallSessionId[] = "pending_call_session_id";
inline constexpr char kPendingCallCallerUsername[] = "pending_call_caller_username";
inline constexpr char kPendingCallCallerAvatar[] = "pending_call_caller_avatar";
inline constexpr char kPendingCallback[] = "pending_callback";
inline constexpr char kCallHistory[] = "call_history";
inline constexpr char kLastLoggedInUser[] = "lastLoggedInUser";

// General settings
inline constexpr char kSilentMode[] = "silentMode";
inline constexpr char kMinimizeOnHangup[] = "minimizeOnHangup";
inline constexpr char kConfirmHangup[] = "confirmHangup";
inline constexpr char kConfirmCall[] = "confirmCall";
// Stored as an index checked to lie in 0..2; an absent value loads as dark.
inline constexpr char kThemeMode[] = "themeMode";
inline constexpr char kAutoSendDelay[] = "autoSendDelay";
inline constexpr char kHapticFeedback[] = "hapticFeedback";
inline constexpr char kStartOnStartup[] = "startOnStartup";
inline constexpr char kShowWelcomeMessage[] = "showWelcomeMessage";
inline constexpr char kTextToSpeech[] = "textToSpeech";
inline constexpr char kTtsRate[] = "ttsRate";
inline constexpr char kTtsPitch[] = "ttsPitch";
inline constexpr char kTtsVoice[] = "ttsVoice";
inline constexpr char kHistoryTapAction[] = "historyTapAction";
// ISO text with milliseconds; the key is removed when no date is set.
inline constexpr char kLastReviewRequest[] = "lastReviewRequest";

// Chat settings
inline constexpr char kFontFamily[] = "fontFamily";
inline constexpr char kFontSize[] = "fontSize";
inline constexpr char kIsOutlined[] = "isOutlined";
inline constexpr char kOutlineSize[] = "outlineSize";
inline constexpr char kOutlineColor[] = "outlineColor";
inline constexpr char kAnimationSpeed[] = "animationSpeed";
// Colours are written as integers but also read back from decimal text.
inline constexpr char kOutgoingColor[] = "outgoingColor";
inline constexpr char kIncomingColor[] = "incomingColor";
inline constexpr char kWordOpacity[] = "wordOpacity";
inline constexpr char kShowWordTrail[] = "showWordTrail";
inline constexpr char kAlwaysUppercase[] = "alwaysUppercase";
inline constexpr char kIsBold[] = "isBold";

// Preset words
inline constexpr char kPresetWords[] = "presetWords";

}  // namespace tavrello::prefkeys

#pragma once

#include "core/models/settings.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavrello {
class DeviceInfo;
}

namespace tavrello::settings {

// What the settings tabs offer and decide, apart from the widgets that show it.

struct Choice {
  QString label;
  int value = 0;
};

// General tab.
QList<Choice> themeChoices();        // "System", "Light", "Dark"
QList<Choice> historyTapChoices();   // "Tap to Call", "Tap to Request Callback", "Ask Each Time"
QString themeLabel(ThemeMode mode);

// Chat tab.
QStringList fontFamilies();
QList<int> fontSizes();              // 16 to 80 in steps of 8
QList<double> outlineSizes();        // 1.0 to 5.0 in steps of 0.5
QString outlineSizeLabel(double size);  // "1.0", "1.5", ...
QList<Choice> autoSendDelays();      // "Disabled" (0) to "5 seconds" (5000)
QString speedLabel(double speed);
// Slider positions: the speed slider has 10 steps over 0.0..1.0.
int speedToStep(double speed);
double stepToSpeed(int step);

// Which appearance rows the chat tab shows for a record.
struct AppearanceRows {
  bool textOutline = false;    // the "Text Outline" switch
  bool outlineSize = false;    // the size drop-down
  QString outlineSizeTitle;    // "Boldness" or "Outline Size"
  bool outlineColor = false;   // "Outline Color"
};
AppearanceRows appearanceRows(const ChatSettings& settings);
// Bold on implies an outline; turning bold off keeps the outline.
ChatSettings withBold(const ChatSettings& settings, bool bold);
// The index of the drop-down entry for a stored value, -1 when none matches.
int fontSizeIndex(double fontSize);
int outlineSizeIndex(double outlineSize);

// Preset words tab. Each returns the new list, or none when nothing changes.
std::optional<QStringList> addWord(const QStringList& words, const QString& text);
std::optional<QStringList> editWord(const QStringList& words, int index, const QString& text);
std::optional<QStringList> removeWord(const QStringList& words, int index);
// `newIndex` counts positions before the moved word is taken out, as a list view reports it.
std::optional<QStringList> reorderWords(const QStringList& words, int oldIndex, int newIndex);

// Speech tab.
struct SpeechRows {
  bool sliders = false;  // rate, pitch and "Test TTS"
  bool voice = false;    // the "Voice" drop-down
};
SpeechRows speechRows(const GeneralSettings& settings, const QStringList& voices);
// The voice the drop-down shows: the stored one, or the first when none is stored.
QString shownVoice(const QStringList& voices, const QString& ttsVoice);
QString oneDecimal(double value);
int rateToStep(double rate);    // 0.1..1.0 in 9 steps
double stepToRate(int step);
int pitchToStep(double pitch);  // 0.5..2.0 in 15 steps
double stepToPitch(int step);

// Why "Test TTS" refuses, or none when it may speak.
std::optional<QString> testSpeechRefusal(bool engineReady, bool textToSpeech);
inline const QString kTestSentence = QStringLiteral("This is a test of text to speech.");

// About screen.
// The version text up to its first "+": "0.1.21+121" gives "0.1.21".
QString displayVersion(const QString& buildVersion);
// The version the about screen shows, read from the package information; empty when unreadable.
QString aboutVersion(const DeviceInfo& device);
QString footerText(const QDateTime& now);

}  // namespace tavrello::settings

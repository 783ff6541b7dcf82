/*
 * Supplies the fixed option lists, labels and slider conversions of the settings tabs, and decides
 * which rows to show. Every function reads only its arguments, except aboutVersion, which asks
 * DeviceInfo. The word-list edits return an edited copy and leave the input untouched, or
 * std::nullopt when the input is refused.
 */
#include "core/settings/settings_choices.h"

#include "platform/device_info.h"

#include <cmath>
#include <exception>

namespace tavrello::settings {

QList<Choice> themeChoices() {
  return {{QStringLiteral("System"), static_cast<int>(ThemeMode::system)},
          {QStringLiteral("Light"), static_cast<int>(ThemeMode::light)},
          {QStringLiteral("Dark"), static_cast<int>(ThemeMode::dark)}};
}

QList<Choice> historyTapChoices() {
  return {{QStringLiteral("Tap to Call"), static_cast<int>(HistoryTapAction::call)},
          {QStringLiteral("Tap to Request Callback"), static_cast<int>(HistoryTapAction::requestCallback)},
          {QStringLiteral("Ask Each Time"), static_cast<int>(HistoryTapAction::askEachTime)}};
}

// Linear search over themeChoices; a mode missing from that list gives an empty string.
QString themeLabel(ThemeMode mode) {
  for (const Choice& c : themeChoices()) {
    if (c.value == static_cast<int>(mode)) return c.label;
  }
  return QString();
}

QStringList fontFamilies() {
  return {QStringLiteral("Roboto"),          QStringLiteral("OpenSans"),      QStringLiteral("Montserrat"),
          QStringLiteral("Lato"),            QStringLiteral("Poppins"),       QStringLiteral("PlayfairDisplay"),
          QStringLiteral("SourceCodePro"),   QStringLiteral("DancingScript"), QStringLiteral("Pacifico"),
          QStringLiteral("ComicNeue")};
}

QList<int> fontSizes() {
  QList<int> sizes;
  // Nine sizes: 16, 24, ..., 80.
  for (int s = 16; s <= 80; s += 8) sizes.append(s);
  return sizes;
}

QList<double> outlineSizes() {
  QList<double> sizes;
  for (int i = 0; i < 9; ++i) sizes.append(1.0 + 0.5 * i);
  return sizes;
}

QString outlineSizeLabel(double size) { return QString::number(size, 'f', 1); }

QList<Choice> autoSendDelays() {
  return {{QStringLiteral("Disabled"), 0},        {QStringLiteral("1 second"), 1000},
          {QStringLiteral("2 seconds"), 2000},    {QStringLiteral("3 seconds"), 3000},
          {QStringLiteral("4 seconds"), 4000},    {QStringLiteral("5 seconds"), 5000}};
}

// A boundary belongs to the upper band: 0.4 reads "Normal" and 0.8 reads "Very Fast".
QString speedLabel(double v) {
  if (v < 0.2) return QStringLiteral("Very Slow");
  if (v < 0.4) return QStringLiteral("Slow");
  if (v < 0.6) return QStringLiteral("Normal");
  if (v < 0.8) return QStringLiteral("Fast");
  return QStringLiteral("Very Fast");
}

// Slider steps map back to exact tenths, so that 0.4 is 0.4 and not 0.39999.
int speedToStep(double speed) { return static_cast<int>(std::lround(speed * 10)); }
double stepToSpeed(int step) { return step / 10.0; }

// Bold hides the outline switch and the color row, and retitles the size row "Boldness". Outlined
// but not bold shows all three rows, with the size row titled "Outline Size".
AppearanceRows appearanceRows(const ChatSettings& s) {
  AppearanceRows rows;
  rows.textOutline = !s.isBold;
  rows.outlineSize = s.isOutlined || s.isBold;
  rows.outlineSizeTitle = s.isBold ? QStringLiteral("Boldness") : QStringLiteral("Outline Size");
  rows.outlineColor = rows.outlineSize && !s.isBold;
  return rows;
}

ChatSettings withBold(const ChatSettings& s, bool bold) {
  if (bold) return s.copyWith({.isOutlined = true, .isBold = true});
  return s.copyWith({.isBold = false});
}

// Rounds first, so 23.6 finds 24 at index 1; 20 finds nothing and gives -1.
int fontSizeIndex(double fontSize) { return fontSizes().indexOf(static_cast<int>(std::lround(fontSize))); }

int outlineSizeIndex(double outlineSize) {
  const QList<double> sizes = outlineSizes();
  for (int i = 0; i < sizes.size(); ++i) {
    // Compares with a tolerance rather than ==, so a stored size that went through arithmetic
    // still matches.
    if (std::abs(sizes[i] - outlineSize) < 1e-9) return i;
  }
  return -1;
}

std::optional<QStringList> addWord(const QStringList& words, const QString& text) {
  // Surrounding spaces are dropped and blank text is refused. Duplicates are not checked, and the
  // new word goes to the front.
  const QString word = text.trimmed();
  if (word.isEmpty()) return std::nullopt;
  QStringList next = words;
  next.insert(0, word);
  return next;
}

std::optional<QStringList> editWord(const QStringList& words, int index, const QString& text) {
  const QString word = text.trimmed();
  // Any index outside the list, or blank text, refuses the edit.
  if (word.isEmpty() || index < 0 || index >= words.size()) return std::nullopt;
  QStringList next = words;
  next[index] = word;
  return next;
}

std::optional<QStringList> removeWord(const QStringList& words, int index) {
  if (index < 0 || index >= words.size()) return std::nullopt;
  QStringList next = words;
  next.removeAt(index);
  return next;
}

std::optional<QStringList> reorderWords(const QStringList& words, int a, int b) {
  // b may equal words.size(), meaning after the last word. For [x, y, z] with a = 0 and b = 3,
  // taking x leaves [y, z], and inserting at b - 1 = 2 gives [y, z, x].
  if (a < 0 || a >= words.size() || b < 0 || b > words.size()) return std::nullopt;
  QStringList next = words;
  const QString moved = next.takeAt(a);
  next.insert(a < b ? b - 1 : b, moved);
  return next;
}

SpeechRows speechRows(const GeneralSettings& s, const QStringList& voices) {
  SpeechRows rows;
  rows.sliders = s.textToSpeech;
  // The voice drop-down also needs at least one entry in voices to pick from.
  rows.voice = s.textToSpeech && !voices.isEmpty();
  return rows;
}

QString shownVoice(const QStringList& voices, const QString& ttsVoice) {
  // A stored voice wins even when it is not among voices.
  if (!ttsVoice.isEmpty()) return ttsVoice;
  return voices.isEmpty() ? QString() : voices.first();
}

QString oneDecimal(double value) { return QString::number(value, 'f', 1); }

// Rate 0.1 is step 0 and 1.0 is step 9; stepToRate(9) gives back 1.0.
int rateToStep(double rate) { return static_cast<int>(std::lround((rate - 0.1) * 10)); }
double stepToRate(int step) { return (step + 1) / 10.0; }
// Pitch 0.5 is step 0 and 2.0 is step 15; stepToPitch adds the 5 back.
int pitchToStep(double pitch) { return static_cast<int>(std::lround((pitch - 0.5) * 10)); }
double stepToPitch(int step) { return (step + 5) / 10.0; }

std::optional<QString> testSpeechRefusal(bool engineReady, bool textToSpeech) {
  // The engine check comes first, so an unsupported device reports that even with the switch off.
  if (!engineReady) return QStringLiteral("Text-to-Speech is not supported on this device");
  if (!textToSpeech) return QStringLiteral("Please enable Text-to-Speech first");
  return std::nullopt;
}

QString displayVersion(const QString& buildVersion) {
  const qsizetype plus = buildVersion.indexOf(u'+');
  return plus < 0 ? buildVersion : buildVersion.left(plus);
}

QString aboutVersion(const DeviceInfo& device) {
  try {
    return displayVersion(device.packageVersion());
  } catch (const std::exception&) {
    return QString();  // the line then reads "Version " alone
  }
}

QString footerText(const QDateTime& now) {
  return QStringLiteral("\u00A9 %1 Tavrello. All rights reserved.").arg(now.date().year());
}

}  // namespace tavrello::settings

/*
 * Decides whether a text is made only of emoji and turns such text into spoken names. A shared
 * helper splits the trimmed text into grapheme clusters and rejects the whole text as soon as one
 * cluster is not a pictograph, and both public functions rest on it. Names come from a table built
 * on first use, keyed by the cluster with its variation selectors removed, so both presentation
 * variants of an emoji find the same entry.
 */
#include "core/util/emoji_names.h"

#include "core/util/emoji.h"

#include <QHash>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <optional>
#include <utility>

namespace tavrello {

namespace {

// Short names of the emoji people put on preset buttons most, by code point sequence without
// variation selectors.
const QHash<QString, QString>& names() {
  static const QHash<QString, QString> table = [] {
    // Keys are written as UTF-32 code points and converted with fromUcs4, so emoji outside the
    // basic plane become the same surrogate pairs that the grapheme clusters contain.
    const std::pair<const char32_t*, const char*> entries[] = {
        {U"\U0001F44D", "thumbs up"},          {U"\U0001F44E", "thumbs down"},
        {U"\U0001F61C", "winking face with tongue"}, {U"\U0001F602", "face with tears of joy"},
        {U"\U0001F923", "rolling on the floor laughing"}, {U"\U0001F600", "grinning face"},
        {U"\U0001F603", "grinning face with big eyes"}, {U"\U0001F604", "grinning face with smiling eyes"},
        {U"\U0001F601", "beaming face with smiling eyes"}, {U"\U0001F605", "grinning face with sweat"},
        {U"\U0001F606", "grinning squinting face"}, {U"\U0001F609", "winking face"},
        {U"\U0001F60A", "smiling face with smiling eyes"}, {U"\U0001F60D", "smiling face with heart-eyes"},
        {U"\U0001F618", "face blowing a kiss"},   {U"\U0001F60E", "smiling face with sunglasses"},
        {U"\U0001F914", "thinking face"},         {U"\U0001F610", "neutral face"},
        {U"\U0001F644", "face with rolling eyes"}, {U"\U0001F62E", "face with open mouth"},
        {U"\U0001F622", "crying face"},           {U"\U0001F62D", "loudly crying face"},
        {U"\U0001F621", "enraged face"},          {U"\U0001F620", "angry face"},
        {U"\U0001F631", "face screaming in fear"}, {U"\U0001F633", "flushed face"},
        {U"\U0001F634", "sleeping face"},         {U"\U0001F637", "face with medical mask"},
        {U"\U0001F642", "slightly smiling face"}, {U"\U0001F643", "upside-down face"},
        {U"\U0001F917", "smiling face with open hands"}, {U"\U0001F92F", "exploding head"},
        {U"\U0001F973", "partying face"},         {U"\U0001F97A", "pleading face"},
        {U"\U0001F60F", "smirking face"},         {U"\U0001F612", "unamused face"},
        {U"\U0001F629", "weary face"},            {U"\U0001F64F", "folded hands"},
        {U"\U0001F44F", "clapping hands"},        {U"\U0001F44B", "waving hand"},
        {U"\U0001F44C", "OK hand"},               {U"\U0001F64C", "raising hands"},
        {U"\U0001F4AA", "flexed biceps"},         {U"\u270C", "victory hand"},
        {U"\U0001F91E", "crossed fingers"},       {U"\U0001F440", "eyes"},
        {U"\u2764", "red heart"},                 {U"\U0001F494", "broken heart"},
        {U"\U0001F495", "two hearts"},            {U"\U0001F496", "sparkling heart"},
        {U"\U0001F525", "fire"},                  {U"\u2728", "sparkles"},
        {U"\u2B50", "star"},                      {U"\U0001F389", "party popper"},
        {U"\U0001F381", "wrapped gift"},          {U"\U0001F382", "birthday cake"},
        {U"\U0001F4AF", "hundred points"},        {U"\U0001F4A9", "pile of poo"},
        {U"\U0001F480", "skull"},                 {U"\U0001F47B", "ghost"},
        {U"\U0001F648", "see-no-evil monkey"},    {U"\U0001F4AC", "speech balloon"},
        {U"\U0001F4A4", "zzz"},                   {U"\u2705", "check mark button"},
        {U"\u274C", "cross mark"},                {U"\u2757", "red exclamation mark"},
        {U"\u2753", "red question mark"},         {U"\U0001F197", "OK button"},
        {U"\u2615", "hot beverage"},              {U"\U0001F37A", "beer mug"},
        {U"\U0001F355", "pizza"},                 {U"\u2600", "sun"},
        {U"\U0001F308", "rainbow"},               {U"\u26A1", "high voltage"},
        {U"\U0001F680", "rocket"},                {U"\U0001F389", "party popper"},
        {U"\U0001F60B", "face savoring food"},    {U"\U0001F92A", "zany face"},
        {U"\U0001F92D", "face with hand over mouth"}, {U"\U0001F910", "zipper-mouth face"},
        {U"\U0001F4F1", "mobile phone"},          {U"\U0001F4DE", "telephone receiver"},
    };
    QHash<QString, QString> map;
    // insert replaces an existing key, so a sequence listed twice keeps its last name.
    for (const auto& [codes, name] : entries) {
      map.insert(QString::fromUcs4(codes), QString::fromLatin1(name));
    }
    return map;
  }();
  return table;
}

// Both presentation selectors are removed anywhere in the cluster, so "❤️" looks up as the plain
// heart. Modifiers and joiners stay, so a skin-toned hand misses the table and is spoken as
// "emoji".
QString withoutSelectors(QString cluster) {
  cluster.remove(QChar(0xFE0F));
  cluster.remove(QChar(0xFE0E));
  return cluster;
}

}  // namespace

namespace {
// The grapheme clusters of `text` without white space; none when one of them is not a pictograph.
std::optional<QStringList> pictographs(const QString& text) {
  // Trimming first keeps leading and trailing white space out of the clusters; text that is only
  // white space gives none.
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  QStringList clusters;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, trimmed);
  qsizetype from = 0;
  // Each pass moves the finder to the start of a cluster and takes the next boundary as its end; a
  // failed lookup takes the rest of the text.
  while (from < trimmed.size()) {
    finder.setPosition(from);
    qsizetype to = finder.toNextBoundary();
    if (to < 0) to = trimmed.size();
    const QString cluster = trimmed.mid(from, to - from);
    from = to;
    // Inner white space, such as the space in "👍 🔥", forms a cluster of its own and is skipped
    // rather than rejecting the text.
    if (cluster.trimmed().isEmpty()) continue;
    // Digits, letters and marks such as © stay text; only pictographs count.
    const bool pictograph =
        cluster.at(0).isSurrogate() || (cluster.at(0).unicode() >= 0x2190 && isEmojiCharacter(cluster));
    // Outside the basic plane, the leading surrogate alone decides. Inside it, code points below
    // U+2190 are refused before the expression runs, so a keycap starting with "1" also fails. One
    // refused cluster rejects the whole text.
    if (!pictograph) return std::nullopt;
    clusters << cluster;
  }
  return clusters;
}
}  // namespace

bool isEmojiOnly(const QString& text) { return pictographs(text).has_value(); }

QString spokenText(const QString& text) {
  const std::optional<QStringList> clusters = pictographs(text);
  // Text that is not emoji only comes back exactly as given, untrimmed.
  if (!clusters) return text;
  QStringList spoken;
  // Example: " 👍❤️ " gives "thumbs up red heart"; each unlisted pictograph reads as "emoji", one
  // word per cluster.
  for (const QString& cluster : *clusters) spoken << names().value(withoutSelectors(cluster), QStringLiteral("emoji"));
  return spoken.join(u' ');
}

}  // namespace tavrello

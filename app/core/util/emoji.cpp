/*
 * Classifies text for emoji handling. One PCRE2 expression is compiled once and shared by every
 * caller, and it decides whether text holds an emoji-like character. Qt's grapheme boundary finder
 * counts and trims user-perceived characters and chooses the words drawn enlarged. The expression
 * runs over raw UTF-16 code units, so it sees the two halves of a surrogate pair as separate
 * units.
 */
#include "core/util/emoji.h"

// This must come before the header so that the 16-bit PCRE2 API is the one declared, matching
// QString's UTF-16 storage.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <QTextBoundaryFinder>

#include <memory>

namespace tavrello {

namespace {

// The emoji expression as the other clients use it, read with \uhhhh as one UTF-16 code unit
// (PCRE2_ALT_BSUX, no UTF mode). One mend: the classes "[\ud83c[\ude01-\ude02]" and
// "[\ud83c[\ude50-\ude51]" opened a stray class that also matched a lone "[", so a typed "["
// went out as a word at once; they are written here as the intended pair of code units.
constexpr char16_t kEmojiExpression[] =
    u"(?:[\\u2700-\\u27bf]|(?:\\ud83c[\\udde6-\\uddff]){2}|[\\ud800-\\udbff][\\udc00-\\udfff]|"
    u"[\\u0023-\\u0039]\\ufe0f?\\u20e3|\\u3299|\\u3297|\\u303d|\\u3030|\\u24c2|\\ud83c[\\udd70-\\udd71]|"
    u"\\ud83c[\\udd7e-\\udd7f]|\\ud83c\\udd8e|\\ud83c[\\udd91-\\udd9a]|\\ud83c[\\udde6-\\uddff]|"
    u"\\ud83c[\\ude01-\\ude02]|\\ud83c\\ude1a|\\ud83c\\ude2f|\\ud83c[\\ude32-\\ude3a]|"
    u"\\ud83c[\\ude50-\\ude51]|\\u203c|\\u2049|[\\u25aa-\\u25ab]|\\u25b6|\\u25c0|[\\u25fb-\\u25fe]|"
    u"\\u00a9|\\u00ae|\\u2122|\\u2139|\\ud83c\\udc04|[\\u2600-\\u26FF]|\\u2b05|\\u2b06|\\u2b07|"
    u"\\u2b1b|\\u2b1c|\\u2b50|\\u2b55|\\u231a|\\u231b|\\u2328|\\u23cf|[\\u23e9-\\u23f3]|"
    u"[\\u23f8-\\u23fa]|\\ud83c\\udccf|\\u2934|\\u2935|[\\u2190-\\u21ff])";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

pcre2_code* compiledExpression() {
  // A function-local static compiles the pattern on first use, with thread-safe initialisation,
  // and frees it at program exit.
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kEmojiExpression), PCRE2_ZERO_TERMINATED, PCRE2_ALT_BSUX,
                      &error, &offset, nullptr);
    // Without the assertion, a failed compile leaves null, which isEmojiCharacter reads as no
    // match.
    Q_ASSERT_X(compiled, "isEmojiCharacter", "the emoji expression does not compile");
    return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
  }();
  return code.get();
}

}  // namespace

bool isEmojiCharacter(const QString& text) {
  pcre2_code* code = compiledExpression();
  if (!code || text.isEmpty()) return false;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  // The length is counted in UTF-16 units; any non-negative rc counts as a match, and a no-match
  // or an error is negative.
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.utf16()), static_cast<PCRE2_SIZE>(text.size()),
                             0, 0, match.get(), nullptr);
  return rc >= 0;
}

int graphemeCount(const QString& text) {
  if (text.isEmpty()) return 0;
  // Each step to the next boundary closes one cluster, so "e" with a combining accent followed by
  // a flag pair counts 2.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

QString withoutLastGrapheme(const QString& text) {
  if (text.isEmpty()) return text;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  // One step back from the end lands at the start of the last cluster; a negative result keeps
  // nothing.
  finder.toEnd();
  const qsizetype previous = finder.toPreviousBoundary();
  return text.left(previous < 0 ? 0 : previous);
}

bool isEnlargedEmoji(const QString& word) {
  const QString trimmed = word.trimmed();
  if (trimmed.isEmpty() || graphemeCount(trimmed) != 1) return false;
  // Only the first code point decides, joined from a surrogate pair when the word starts with one;
  // later code points in the cluster, such as a skin-tone modifier, are ignored.
  const char32_t c = trimmed.at(0).isHighSurrogate() && trimmed.size() > 1
                         ? QChar::surrogateToUcs4(trimmed.at(0), trimmed.at(1))
                         : trimmed.at(0).unicode();
  const auto in = [c](char32_t low, char32_t high) { return c >= low && c <= high; };
  return in(0x1F300, 0x1F9FF) || in(0x1F600, 0x1F64F) || in(0x1F680, 0x1F6FF) || in(0x2600, 0x26FF) ||
         in(0x2700, 0x27BF) || in(0x1F900, 0x1F9FF) || in(0x1FA70, 0x1FAFF);
}

}  // namespace tavrello

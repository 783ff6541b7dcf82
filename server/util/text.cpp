/*
 * Small text checks and conversions: ASCII username and loose email validation, ASCII-only case
 * folding, UTF-8 length and prefix trimming, HTML escaping, UTC timestamps and log-safe
 * truncation. Everything works byte by byte on string views without a locale, and only A to Z are
 * ever folded.
 */
#include "util/text.h"

#include <ctime>

namespace tavrello::server::text {

bool isValidUsername(std::string_view name) {
  // "ab" fails on length, "a_b" passes.
  if (name.size() < 3 || name.size() > 16) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isValidEmail(std::string_view email) {
  if (email.size() < 3 || email.size() > 254) return false;
  auto at = email.find('@');
  // Exactly one '@', and not first.
  if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view domain = email.substr(at + 1);
  auto dot = domain.find('.');
  if (dot == std::string_view::npos || dot == 0 || domain.back() == '.') return false;
  for (unsigned char c : email) {
    // Space, control bytes, DEL and the listed punctuation are refused; bytes from 0x80 up pass,
    // since c is unsigned.
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' ||
        c == '\\') {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only ASCII letters match across case; all other bytes must be equal.
bool equalsIgnoreCase(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

long utf8Length(std::string_view s) {
  long count = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4); a stray
    // continuation byte or 0xf8 and above gives -1. For "é", C3 A9, C3 >> 5 is 6, so two bytes.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    for (std::size_t k = 1; k < len; ++k) {
      // Each following byte must have the form 10xxxxxx.
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return -1;
    }
    i += len;
    ++count;
  }
  return count;
}

std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t cut = maxBytes;
  // A sequence has at most three continuation bytes; backing off further would only hide
  // text that is malformed anyway.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) --cut;
  // s[cut] is the first byte dropped: "aé" (61 C3 A9) with maxBytes 2 sees the continuation byte
  // A9, backs off to 1 and returns "a".
  return s.substr(0, cut);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string isoUtc(std::int64_t epochMs) {
  std::time_t secs = static_cast<std::time_t>(epochMs / 1000);
  int ms = static_cast<int>(epochMs % 1000);
  // Division truncates toward zero, so -1 ms gives secs 0 and ms -1, corrected to
  // 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The milliseconds and Z are appended right after the date and time strftime wrote.
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", ms);
  return buf;
}

std::string forLog(std::string_view s, std::size_t max) {
  std::string out;
  for (char c : s.substr(0, max)) {
    unsigned char u = static_cast<unsigned char>(c);
    // Control bytes and DEL become '?', so a newline in client input cannot split a log line.
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  // The result can therefore be max + 3 characters long.
  if (s.size() > max) out += "...";
  return out;
}

}  // namespace tavrello::server::text

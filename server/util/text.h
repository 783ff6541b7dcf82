#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrello::server::text {

// 3 to 16 of A-Z a-z 0-9 _ : the registration screen's rule, and the only names that
// ever reach a page, a file or a log line.
bool isValidUsername(std::string_view name);
bool isValidEmail(std::string_view email);
std::string lower(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Number of code points, or -1 when the text is not valid UTF-8.
long utf8Length(std::string_view s);
// The longest prefix of at most `maxBytes` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes);
std::string htmlEscape(std::string_view s);
// 2024-05-01T12:34:56.789Z
std::string isoUtc(std::int64_t epochMs);
// Keeps log lines single-line and short whatever a client sent.
std::string forLog(std::string_view s, std::size_t max = 80);

}  // namespace tavrello::server::text

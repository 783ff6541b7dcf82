#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrello::host {

inline constexpr std::string_view kDeepLinkScheme = "tavrello://";

// Longest deep link accepted from a command line or from another copy; a user name is short,
// anything longer is not a link of ours.
inline constexpr std::size_t kMaxDeepLinkBytes = 2048;

// UTF-16 to UTF-8. Lenient: an unpaired surrogate becomes U+FFFD. Strict: nullopt instead.
std::string Utf16ToUtf8Lenient(std::u16string_view text);
std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Finds the deep link in a command line (the part after the program name), stores it as the
// pending deep link and returns it (empty when there is none). The link runs from the first
// "tavrello://" to the end of the line, less trailing double quotes and spaces.
std::string ParseCommandLine(std::u16string_view commandLine);
std::string ParseCommandLineUtf8(std::string_view commandLine);

// The text a second copy sent: at most byteCount bytes, ending before the first zero byte;
// empty when data is null or byteCount is 0.
std::string DecodeCopyData(const void* data, std::size_t byteCount);
// The deep link in such a message, or nothing when it is longer than kMaxDeepLinkBytes (the same
// cap as for a link from the command line or from a copy on Linux). Reads at most one byte past it.
std::optional<std::string> DeepLinkFromCopyData(const void* data, std::size_t byteCount);

// The application's entry-point arguments from the split process command line: the program is
// skipped, an argument that is not valid UTF-16 becomes the empty text, no split gives no list.
std::vector<std::string> EntrypointArgumentsFrom(const std::optional<std::vector<std::u16string>>& argv);

// The development profile: the last "--profile NAME" / "--profile=NAME" among the arguments,
// else the environment's value. Anything but a plain name (ASCII letters, digits, '_' and '-',
// at most 32) means no profile.
std::string ProfileFrom(const std::vector<std::string>& arguments, const char* environmentValue);

// Names that separate the copies of different profiles; no profile gives the plain names.
std::string InstanceMutexName(const std::string& profile);
std::string HostWindowClassName(const std::string& profile);
std::string InstanceSocketBaseName(const std::string& profile);

}  // namespace tavrello::host

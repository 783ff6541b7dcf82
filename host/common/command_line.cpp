/*
 * Converts text between UTF-16 and UTF-8, finds the deep link in a command line or in a message
 * from a second copy, and derives the development profile and the per-profile names that keep
 * copies apart. UTF-16 command lines pass through the lenient converter into ParseCommandLineUtf8,
 * which also stores the link as the pending deep link. Argument lists pass through the strict
 * converter, and ProfileFrom picks the profile that the three name functions append to their base
 * names. The only state touched is the pending link, through SetPendingDeepLink.
 */
#include "common/command_line.h"

#include "common/deep_link.h"
#include "common/host_log.h"

#include <algorithm>
#include <cstring>

namespace tavrello::host {
namespace {

// Picks 1 to 4 bytes by the code point's range; for example U+00E9 gives 0xC0|0x03 = 0xC3 and then
// 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Converts; an unpaired surrogate is replaced (lenient) or ends the conversion (strict).
std::optional<std::string> convert(std::u16string_view text, bool strict) {
  std::string out;
  // Each UTF-16 unit yields at least one byte, so the input size is a lower bound for the output.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    char32_t cp = unit;
    // A high surrogate followed by a low one becomes one code point and consumes both units; for
    // example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (strict) return std::nullopt;
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  return out;
}

bool isPlainProfileName(const std::string& name) {
  // An empty name or one over 32 bytes is rejected, so ProfileFrom returns the empty text and no
  // profile is used.
  if (name.empty() || name.size() > 32) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// With strict false, convert has no nullopt path, so the dereference always has a value.
std::string Utf16ToUtf8Lenient(std::u16string_view text) { return *convert(text, false); }

std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view text) { return convert(text, true); }

// A bad lead byte, a sequence cut off by the end, or a byte that is not a continuation gives
// U+FFFD and advances one byte, so the next byte is decoded afresh.
std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    std::size_t length = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
    }
    if (length > 1) {
      if (i + length > text.size()) {
        length = 1;
      } else {
        // 0x7F >> length keeps the lead byte's payload bits (0x1F, 0x0F or 0x07); for example C3
        // A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        cp = c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
          const unsigned char next = static_cast<unsigned char>(text[i + k]);
          if ((next & 0xC0) != 0x80) {
            cp = 0xFFFD;
            length = 1;
            break;
          }
          cp = (cp << 6) | (next & 0x3F);
        }
      }
    }
    // Above 0xFFFF a surrogate pair is written; for example 0x1F600 - 0x10000 = 0xF600 gives D800
    // + 0x3D = D83D and DC00 + 0x200 = DE00.
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      // A 4-byte lead up to F7 can decode above 0x10FFFF; such a value becomes U+FFFD.
      out.push_back(cp > 0x10FFFF ? u'\uFFFD' : static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

std::string ParseCommandLine(std::u16string_view commandLine) {
  return ParseCommandLineUtf8(Utf16ToUtf8Lenient(commandLine));
}

std::string ParseCommandLineUtf8(std::string_view commandLine) {
  HostLog(std::string("ParseCommandLine called with: ").append(commandLine));
  // The search is skipped when the line is shorter than the scheme. The link starts at the first
  // occurrence, and no length cap is applied here.
  const std::size_t start =
      commandLine.size() >= kDeepLinkScheme.size() ? commandLine.find(kDeepLinkScheme) : std::string_view::npos;
  if (start == std::string_view::npos) {
    HostLog("No deep link found in command line");
    return {};
  }
  std::string link(commandLine.substr(start));
  while (!link.empty() && (link.back() == '"' || link.back() == ' ')) link.pop_back();
  SetPendingDeepLink(link);
  HostLog("Found deep link: " + link);
  return link;
}

std::string DecodeCopyData(const void* data, std::size_t byteCount) {
  if (data == nullptr || byteCount == 0) return {};
  const char* bytes = static_cast<const char*>(data);
  // The text ends at the first zero byte if there is one; otherwise it spans the whole buffer.
  const void* zero = std::memchr(bytes, 0, byteCount);
  const std::size_t length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : byteCount;
  return std::string(bytes, length);
}

std::optional<std::string> DeepLinkFromCopyData(const void* data, std::size_t byteCount) {
  // At most one byte past the cap is read, which is enough to tell an over-long message: 2049
  // bytes with no zero give length 2049 > 2048 and nullopt.
  std::string link = DecodeCopyData(data, std::min(byteCount, kMaxDeepLinkBytes + 1));
  if (link.size() > kMaxDeepLinkBytes) return std::nullopt;
  return link;
}

std::vector<std::string> EntrypointArgumentsFrom(const std::optional<std::vector<std::u16string>>& argv) {
  std::vector<std::string> arguments;
  if (!argv) return arguments;
  // Argument 0 is skipped. An invalid argument becomes empty instead of being dropped, so the
  // positions stay aligned and a "--profile NAME" pair still matches.
  for (std::size_t i = 1; i < argv->size(); ++i) arguments.push_back(Utf16ToUtf8Strict((*argv)[i]).value_or(std::string()));
  return arguments;
}

std::string ProfileFrom(const std::vector<std::string>& arguments, const char* environmentValue) {
  std::string profile = environmentValue ? environmentValue : "";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // A trailing "--profile" with no value is ignored. Each later match overwrites the earlier
    // one, so the last one wins.
    if (arg == "--profile" && i + 1 < arguments.size()) {
      profile = arguments[++i];
    } else if (arg.rfind("--profile=", 0) == 0) {
      // 10 is the length of "--profile=".
      profile = arg.substr(10);
    }
  }
  // An invalid final choice gives no profile; it does not fall back to an earlier valid value or
  // to the environment's value.
  return isPlainProfileName(profile) ? profile : std::string();
}

// The same rule applies to all three name functions: an empty profile gives the bare base name,
// and otherwise a separator and the profile are appended.
std::string InstanceMutexName(const std::string& profile) {
  return profile.empty() ? "Tavrello_SingleInstance_Mutex" : "Tavrello_SingleInstance_Mutex_" + profile;
}

std::string HostWindowClassName(const std::string& profile) {
  return profile.empty() ? "TAVRELLO_HOST_WINDOW" : "TAVRELLO_HOST_WINDOW_" + profile;
}

std::string InstanceSocketBaseName(const std::string& profile) {
  return profile.empty() ? "tavrello" : "tavrello-" + profile;
}

}  // namespace tavrello::host

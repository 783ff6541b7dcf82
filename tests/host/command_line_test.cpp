/*
 * Tests the host's command-line and copy-data helpers: finding a deep link in a raw UTF-16 command
 * line and recording it as pending, converting between UTF-16 and UTF-8, decoding copy-data
 * buffers under a byte cap, building entry arguments, picking a profile and naming per-profile
 * instance objects, and formatting host log lines. The fixture resets the shared deep-link state
 * before and after each test, and the case loops reset it again so one case's pending link cannot
 * leak into the next. HostLogCapture collects the host log lines written while it lives.
 */
#include "common/command_line.h"
#include "common/deep_link.h"
#include "host_log_capture.h"

#include <gtest/gtest.h>

namespace tavrello::host {
namespace {

using testing::HostLogCapture;

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDeepLinkStateForTesting(); }
  void TearDown() override { ResetDeepLinkStateForTesting(); }
};

TEST_F(CommandLineTest, FindsTheDeepLink) {
  const struct {
    std::u16string commandLine;
    // The link starts where the lowercase scheme with both slashes begins and runs to the end of
    // the line, keeping later arguments (the "--y" case) but dropping trailing quotes and spaces;
    // an uppercase scheme or a single slash finds nothing.
    std::string link;  // empty: none
  } cases[] = {
      {u"\"tavrello://ann\"", "tavrello://ann"},
      {u"tavrello://ann   ", "tavrello://ann"},
      {u"tavrello://ann\" \"\" ", "tavrello://ann"},
      {u"TAVRELLO://ann", ""},
      {u"x tavrello://ann --y", "tavrello://ann --y"},
      {u"--profile a \"tavrello://ann\"", "tavrello://ann"},
      {u"tavrello://ann tavrello://bob", "tavrello://ann tavrello://bob"},
      {u"tavrello://", "tavrello://"},
      {u"tavrello:/", ""},
      {u"", ""},
      {u"--env-file x", ""},
      {u"tavrello://z\u00fcrich", "tavrello://z\xc3\xbcrich"},
  };
  for (const auto& c : cases) {
    ResetDeepLinkStateForTesting();
    // A fresh capture per case, so only this case's two lines are seen.
    HostLogCapture log;
    EXPECT_EQ(ParseCommandLine(c.commandLine), c.link) << c.link;
    EXPECT_EQ(PendingDeepLink(), c.link);
    const auto lines = log.messages();
    // Each call logs exactly two lines: the input it received and the result.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ParseCommandLine called with: " + Utf16ToUtf8Lenient(c.commandLine));
    EXPECT_EQ(lines[1], c.link.empty() ? "No deep link found in command line" : "Found deep link: " + c.link);
  }
}

TEST_F(CommandLineTest, ConvertsUtf16LenientlyOrStrictly) {
  // A lone high surrogate between two letters, which is not valid UTF-16.
  const std::u16string lone = u"a\xD800" "b";
  EXPECT_EQ(Utf16ToUtf8Lenient(lone), "a\xEF\xBF\xBD" "b");
  // The lenient conversion substitutes a replacement character for the bad unit, while the strict
  // one refuses the whole string.
  EXPECT_EQ(Utf16ToUtf8Strict(lone), std::nullopt);
  EXPECT_EQ(Utf16ToUtf8Strict(u"\U0001F600\u00e9"), "\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80\xC3\xA9x"), u"\U0001F600\u00e9x");
  // An invalid UTF-8 byte becomes the replacement character rather than being dropped.
  EXPECT_EQ(Utf8ToUtf16("a\xFF"), u"a\uFFFD");
}

TEST_F(CommandLineTest, DecodesCopyDataUpToTheFirstZeroWithinItsSize) {
  // sizeof counts the embedded zero, the trailing junk and the terminating zero; decoding stops at
  // the first zero.
  const char withZero[] = "tavrello://ann\0junk";
  // Not zero-terminated, so the size alone limits the read: 14 bytes stop just before "XY".
  const char noZero[] = {'t', 'a', 'v', 'r', 'e', 'l', 'l', 'o', ':', '/', '/', 'b', 'o', 'b', 'X', 'Y'};
  const struct {
    const char* name;
    const void* data;
    std::size_t size;
    std::string expected;
  } cases[] = {
      {"with zero", withZero, sizeof(withZero), "tavrello://ann"},
      {"size counts the zero", withZero, 15, "tavrello://ann"},
      {"no zero: only size bytes", noZero, 14, "tavrello://bob"},
      {"null data", nullptr, 20, ""},
      {"size zero", withZero, 0, ""},
      {"zero first", "\0abc", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCopyData(c.data, c.size), c.expected) << c.name;
}

// A link from another copy gets the same 2048-byte cap as one from the command line: a longer
// message is refused (and only read one byte past the cap).
TEST_F(CommandLineTest, ALinkFromAnotherCopyIsCappedLikeOneFromTheCommandLine) {
  const std::string scheme = "tavrello://";
  // Builds a link of exactly `bytes` bytes: the 11-byte scheme plus `bytes - 11` letters, so 14
  // gives three letters.
  const auto linkOf = [&](std::size_t bytes) { return scheme + std::string(bytes - scheme.size(), 'a'); };
  const struct {
    std::size_t bytes;
    bool accepted;
  } cases[] = {{14, true}, {kMaxDeepLinkBytes, true}, {kMaxDeepLinkBytes + 1, false}, {100'000, false}};
  for (const auto& c : cases) {
    const std::string link = linkOf(c.bytes);
    // The message carries a terminating zero, as another running copy would send it.
    const std::string message = link + '\0';
    const auto received = DeepLinkFromCopyData(message.data(), message.size());
    EXPECT_EQ(received.has_value(), c.accepted) << c.bytes;
    if (c.accepted) EXPECT_EQ(received, link);
  }
}

TEST_F(CommandLineTest, EntrypointArgumentsSkipTheProgramAndBlankInvalidOnes) {
  EXPECT_TRUE(EntrypointArgumentsFrom(std::nullopt).empty());
  // A list holding only the program name gives no arguments.
  EXPECT_TRUE(EntrypointArgumentsFrom(std::vector<std::u16string>{u"tavrello.exe"}).empty());
  // The lone low surrogate is invalid; it becomes an empty string in place, so later arguments
  // keep their positions.
  const std::vector<std::u16string> argv = {u"C:\\x\\tavrello.exe", u"--profile", u"a\xDC00", u"tavrello://ann", u"\u00e9"};
  EXPECT_EQ(EntrypointArgumentsFrom(argv),
            (std::vector<std::string>{"--profile", "", "tavrello://ann", "\xC3\xA9"}));
}

TEST_F(CommandLineTest, ProfileComesFromTheArgumentsElseTheEnvironment) {
  const struct {
    std::vector<std::string> arguments;
    const char* environment;
    std::string profile;
  } cases[] = {
      {{}, nullptr, ""},
      {{}, "bob", "bob"},
      {{"--profile", "ann"}, "bob", "ann"},
      {{"--profile=ann_2"}, nullptr, "ann_2"},
      {{"--profile", "a", "--profile", "b"}, nullptr, "b"},
      {{"--profile"}, "bob", "bob"},
      {{"--profile", "../etc"}, nullptr, ""},
      {{"--profile", std::string(33, 'a')}, nullptr, ""},
      {{}, "has space", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProfileFrom(c.arguments, c.environment), c.profile) << c.profile;
  }
  // The default profile keeps the base mutex name, and every per-profile name differs from the
  // default and between profiles.
  EXPECT_EQ(InstanceMutexName(""), "Tavrello_SingleInstance_Mutex");
  EXPECT_NE(InstanceMutexName("ann"), InstanceMutexName(""));
  EXPECT_NE(HostWindowClassName("ann"), HostWindowClassName(""));
  EXPECT_NE(InstanceSocketBaseName("ann"), InstanceSocketBaseName("bob"));
}

TEST_F(CommandLineTest, HostLogWritesOnePrefixedLine) {
  HostLogCapture log;
  HostLog("hello");
  HostLog("");
  HostLog("100% %s");
  // Each message is written verbatim after the prefix with its own newline; "%s" is kept, so it is
  // not treated as a format string.
  EXPECT_EQ(log.text(), "[Tavrello] hello\n[Tavrello] \n[Tavrello] 100% %s\n");
}

}  // namespace
}  // namespace tavrello::host

/*
 * Unit tests for option parsing, text checks and UTF-8 cutting, the crypto helpers and the image
 * checker, plus one end-to-end test that runs the built server binary. The option test passes
 * parseOptions a lookup function in place of the real process environment, so each case sets
 * exactly the variables it needs. The program test forks the binary with stderr piped back to the
 * test. It reads the bound port and the log mailer's code line from that stream, then drives
 * registration, validation and a WebSocket register. Finally it stops the process with SIGTERM and
 * expects a clean exit.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <tuple>

#include "core/options.h"
#include "mail/mailer.h"
#include "server_fixture.h"
#include "util/crypto.h"
#include "util/image_check.h"
#include "util/text.h"

namespace tavrello::server::test {
namespace {

TEST(ServerOptions, FlagsOverrideEnvironmentAndBadValuesAreRefused) {
  // Values are held in a map so the lookup lambda can return c_str() pointers that stay valid for
  // the whole test.
  std::map<std::string, std::string> env{{"TAVRELLO_LISTEN", "0.0.0.0:9000"}, {"TAVRELLO_HANG_TIME", "12"},
                                         {"TAVRELLO_SMTP_PASSWORD", "s3cret"}};
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto fromEnv = parseOptions({}, lookup);
  ASSERT_TRUE(std::holds_alternative<Config>(fromEnv));
  EXPECT_EQ(std::get<Config>(fromEnv).listenHost, "0.0.0.0");
  EXPECT_EQ(std::get<Config>(fromEnv).listenPort, 9000);
  EXPECT_EQ(std::get<Config>(fromEnv).hangTimeSeconds, 12);
  EXPECT_EQ(std::get<Config>(fromEnv).smtp.password, "s3cret");

  // Flags beat the same settings from lookup: hang time 45 replaces the environment's 12. A
  // bracketed IPv6 host comes back without its brackets, and port 0 is kept as given; both the
  // "--flag value" and "--flag=value" forms are accepted.
  auto flags = parseOptions({"--listen", "[::1]:0", "--hang-time=45", "--data-dir", "/tmp/x", "--mail", "log"}, lookup);
  ASSERT_TRUE(std::holds_alternative<Config>(flags));
  EXPECT_EQ(std::get<Config>(flags).listenHost, "::1");
  EXPECT_EQ(std::get<Config>(flags).listenPort, 0);
  EXPECT_EQ(std::get<Config>(flags).hangTimeSeconds, 45);

  // An empty environment, so each refused case is judged on its flags alone.
  auto none = [](const char*) -> const char* { return nullptr; };
  // Each list must yield an error string: an address without a port, port 99999, a zero or
  // non-numeric duration, an unknown mail mode, smtp mail with nothing else set, a TLS certificate
  // given alone, an inline password, an unknown flag, a flag missing its value, a unit suffix and
  // a negative cap.
  const std::vector<std::vector<std::string>> refused{
      {"--listen", "nohost"}, {"--listen", "h:99999"}, {"--hang-time", "0"}, {"--hang-time", "x"},
      {"--mail", "pigeon"},   {"--mail", "smtp"},      {"--tls-cert", "a.pem"}, {"--bogus"},
      {"--smtp-password", "inline-secret"}, {"--data-dir"}, {"--token-lifetime", "0"}, {"--login-timeout", "1s"},
      {"--max-connections-per-address", "-1"}};
  for (const auto& args : refused) {
    auto r = parseOptions(args, none);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << args[0];
    // The error text must not echo the inline password, even while refusing it.
    EXPECT_EQ(std::get<std::string>(r).find("inline-secret"), std::string::npos);
  }
  // Token lifetime is given in days, so 30 becomes 24 * 30 hours; login timeout is in plain
  // seconds.
  auto limits = std::get<Config>(parseOptions(
      {"--token-lifetime", "30", "--login-timeout=5", "--max-connections-per-address", "0"}, none));
  EXPECT_EQ(limits.tokenLifetime, std::chrono::hours(24 * 30));
  EXPECT_EQ(limits.loginTimeout, std::chrono::seconds(5));
  EXPECT_EQ(limits.limits.connectionsPerAddress, 0) << "0: no cap";
  // Without the flag the token lifetime is 90 days.
  EXPECT_EQ(std::get<Config>(parseOptions({}, none)).tokenLifetime, std::chrono::hours(24 * 90));
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parseOptions({"--help"}, none)));
  // --version is honoured even after other valid flags.
  EXPECT_TRUE(std::holds_alternative<VersionRequested>(parseOptions({"--listen", "127.0.0.1:1", "--version"}, none)));
}

TEST(ServerText, UsernamesEmailsAndLengths) {
  // Usernames are 3 to 16 characters; hyphens, spaces, non-ASCII bytes, dots and slashes are
  // refused.
  for (const char* ok : {"abc", "A_b_9", "sixteen_chars_xx"}) EXPECT_TRUE(text::isValidUsername(ok)) << ok;
  for (const char* bad : {"", "ab", "seventeen_chars_x", "a-b-c", "abc ", "ab\xc3\xa9", "../etc"}) {
    EXPECT_FALSE(text::isValidUsername(bad)) << bad;
  }
  for (const char* ok : {"a@b.co", "first.last+tag@example.org"}) EXPECT_TRUE(text::isValidEmail(ok)) << ok;
  // Among the refused addresses are one carrying a CRLF and an extra header line, and one wrapped
  // in angle brackets.
  for (const char* bad : {"a@b", "@b.co", "a@.co", "a@b.", "a@@b.co", "a b@c.de", "a@b.co\r\nBcc: x@y.z", "<a@b.co>"}) {
    EXPECT_FALSE(text::isValidEmail(bad)) << bad;
  }
  // utf8Length counts characters rather than bytes: h (1 byte), é (2) and a 4-byte emoji give 3. A
  // lone lead byte gives -1.
  EXPECT_EQ(text::utf8Length("h\xc3\xa9\xf0\x9f\x98\x80"), 3);
  EXPECT_EQ(text::utf8Length("\xc3"), -1);
  // Cuts never split a character: (text, limit, kept bytes).
  const std::tuple<std::string, std::size_t, std::size_t> cuts[] = {
      {"abc", 5, 3},          {"abc", 2, 2},          {"a\xc3\xa9", 2, 1},  {"a\xc3\xa9", 3, 3},
      {"\xe2\x82\xac", 2, 0}, {"\xf0\x9f\x98\x80x", 3, 0}, {"\xf0\x9f\x98\x80x", 4, 4}, {"", 0, 0}};
  // With limit 2, "a" followed by the 2-byte é keeps only 1 byte, since taking é would need 3. A
  // 4-byte character under limit 3 keeps nothing.
  for (const auto& [s, limit, kept] : cuts) EXPECT_EQ(text::utf8Prefix(s, limit).size(), kept) << s << " " << limit;
  // isoUtc takes milliseconds since the epoch and prints the millisecond part as three digits
  // before Z.
  EXPECT_EQ(text::isoUtc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(text::isoUtc(1700000000123), "2023-11-14T22:13:20.123Z");
}

TEST(ServerCrypto, Base64AndCodes) {
  // Padding is optional, but an embedded space or a data-URL prefix makes decoding fail.
  EXPECT_EQ(crypto::base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(crypto::base64Decode("aGVsbG8"), "hello");
  EXPECT_FALSE(crypto::base64Decode("aGV sbG8="));
  EXPECT_FALSE(crypto::base64Decode("data:image/png;base64,aGVsbG8="));
  // Fifty draws check the format: exactly six digits, so leading zeros must be kept.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(crypto::newNumericCode(), std::regex("[0-9]{6}")));
  EXPECT_NE(crypto::newToken(), crypto::newToken());
  EXPECT_TRUE(crypto::constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(crypto::constantTimeEqual("abc", "abd"));
  // A length mismatch compares unequal; a shared prefix is not enough.
  EXPECT_FALSE(crypto::constantTimeEqual("abc", "abcd"));
}

TEST(ServerImages, OnlyWholeSaneImagesPass) {
  // The second argument to checkImage bounds the width: the 32-pixel-wide JPEG passes at 4096 and
  // fails at 20.
  auto png = *crypto::base64Decode(kTinyPngBase64);
  auto jpeg = *crypto::base64Decode(jpegBase64(32, 16));
  EXPECT_EQ(checkImage(png, 4096), ImageKind::Png);
  EXPECT_EQ(checkImage(jpeg, 4096), ImageKind::Jpeg);
  EXPECT_EQ(checkImage(jpeg, 20), std::nullopt) << "wider than allowed";
  // Truncated data fails for both formats, whether cut in half or short of its last 20 bytes.
  EXPECT_EQ(checkImage(jpeg.substr(0, jpeg.size() / 2), 4096), std::nullopt);
  EXPECT_EQ(checkImage(png.substr(0, png.size() - 20), 4096), std::nullopt);
  std::string corrupt = png;
  corrupt[40] ^= 0x55;  // inside the compressed data: the checksum no longer matches
  EXPECT_EQ(checkImage(corrupt, 4096), std::nullopt);
  EXPECT_EQ(checkImage("GIF89a", 4096), std::nullopt);
}

// The program itself: flags, the "listening on" line, and the log mailer's code line used
// for local runs.
TEST(ServerProgram, LogMailerLineCarriesTheCodeThatValidates) {
  // A random suffix keeps concurrent runs from sharing a data directory.
  auto dir = std::filesystem::temp_directory_path() / ("tavrello-program-" + crypto::toHex(crypto::randomBytes(6)));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child, stderr is pointed at the pipe's write end, because waitFor below reads the
    // listening and mail lines from it.
    dup2(fds[1], 2);
    close(fds[0]);
    execl(TAVRELLO_SERVER_BINARY, TAVRELLO_SERVER_BINARY, "--listen", "127.0.0.1:0", "--data-dir", dir.c_str(),
          "--mail", "log", "--hang-time", "7", static_cast<char*>(nullptr));
    // _exit keeps a failed exec from running the forked copy's atexit handlers or flushing its
    // buffers; 127 is the usual status for a command that could not run.
    _exit(127);
  }
  // The parent closes its write end so that read reports end of file once the child exits.
  close(fds[1]);
  // Non-blocking, so a read after poll cannot stall past the deadline.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string out;
  // Reads stderr until the pattern shows up, at most for the deadline.
  auto waitFor = [&](const std::regex& re, std::smatch& m) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Searching everything read so far finds lines split across reads, and later calls still see
      // earlier output.
      if (std::regex_search(out, m, re)) return true;
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        // End of file or a read error ends the wait; the final search still runs on what was read.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
    return std::regex_search(out, m, re);
  };
  std::smatch m;
  // Port 0 lets the system choose a free port, and the real port is taken from this line.
  ASSERT_TRUE(waitFor(std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"), m)) << out;
  auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  auto reg = testkit::httpRequest(port, "POST", "/api/users/register", R"({"username":"zoe","email":"zoe@example.com"})");
  EXPECT_EQ(reg.status, 200) << reg.body;
  // With --mail log the code is written to stderr rather than sent, so it is read from there.
  ASSERT_TRUE(waitFor(std::regex("mail: to=zoe code=(\\d{6})"), m)) << out;
  std::string code = m[1];
  auto val = testkit::httpRequest(port, "POST", "/api/users/validate", R"({"username":"zoe","code":")" + code + "\"}");
  EXPECT_EQ(val.status, 200) << val.body;
  std::string token = nlohmann::json::parse(val.body)["token"];
  testkit::WsClient ws(port);
  ws.send(nlohmann::json{{"type", "register"}, {"username", "zoe"}, {"token", token}});
  auto registered = ws.waitFor("registered");
  ASSERT_TRUE(registered);
  // The 7 passed with --hang-time is reported back on register.
  EXPECT_EQ((*registered)["hangTime"], 7);

  kill(pid, SIGTERM);
  int status = 0;
  // Polls up to 100 times 20 ms apart, about 2 seconds, for the child to exit after SIGTERM.
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(20000);
  // If the loop already reaped the child, waitpid fails instead of returning 0, so SIGKILL goes
  // only to a process that is still running.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  // Exit status 0 shows that SIGTERM leads to an orderly shutdown rather than death by signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out.find(token), std::string::npos) << "tokens never reach the log";
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavrello::server::test

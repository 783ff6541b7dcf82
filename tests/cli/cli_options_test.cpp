/*
 * Tests the command-line parser and the script parser of the CLI. parseArguments returns a variant
 * holding either Options or a UsageError, and each table case is checked against the alternative
 * it must produce and the fields or message it must carry. usageText is checked for one line per
 * exit status. parseScript turns script text into typing and pause steps, or into an error that
 * names the offending line and leaves no steps.
 */
#include "cli/cli_options.h"
#include "cli/script.h"

#include <gtest/gtest.h>

#include <set>

namespace tavrello::cli {
namespace {

// Splits on single spaces and drops empty parts, so "" gives an empty list and no argument can
// hold a space; a value with spaces needs a hand-built list, as in ValuesReachTheirOptions.
QStringList split(const char* line) { return QString::fromUtf8(line).split(u' ', Qt::SkipEmptyParts); }

TEST(CliArguments, AcceptedCommandLines) {
  struct Case {
    const char* line;
    Command command;
    const char* peer;
    AnswerMode answer;
  };
  // Options may come before or after the command, a repeated --answer is accepted, --help anywhere
  // makes the command help with no peer, and "--" ends option parsing so "-bob" is taken as the
  // peer.
  const Case cases[] = {
      {"call bob", Command::call, "bob", AnswerMode::ask},
      {"--json --profile p1 call bob", Command::call, "bob", AnswerMode::ask},
      {"call bob --script=words.txt --allow-loopback", Command::call, "bob", AnswerMode::ask},
      {"wait", Command::wait, "", AnswerMode::ask},
      {"wait --answer", Command::wait, "", AnswerMode::answer},
      {"--decline wait", Command::wait, "", AnswerMode::decline},
      {"wait --answer --answer", Command::wait, "", AnswerMode::answer},
      {"login alice --env-file /tmp/x.env", Command::login, "alice", AnswerMode::ask},
      {"register alice --email a@example.com", Command::registerAccount, "alice", AnswerMode::ask},
      {"call bob --help", Command::help, "", AnswerMode::ask},
      {"--version", Command::version, "", AnswerMode::ask},
      {"-- call -bob", Command::call, "-bob", AnswerMode::ask},
  };
  for (const Case& c : cases) {
    const auto parsed = parseArguments(split(c.line));
    // The streamed message is evaluated only when the assertion fails, so std::get on UsageError
    // cannot throw for a line that parsed.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed))
        << c.line << ": " << std::get<UsageError>(parsed).message.toStdString();
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.command, c.command) << c.line;
    EXPECT_EQ(options.peer, QString::fromUtf8(c.peer)) << c.line;
    EXPECT_EQ(options.answer, c.answer) << c.line;
  }
}

TEST(CliArguments, ValuesReachTheirOptions) {
  // Mixes the "--profile=p2" form with the separate-value form, and keeps "a b.env" and "call me"
  // as single arguments because the list is not split.
  const auto parsed = parseArguments({QStringLiteral("--profile=p2"), QStringLiteral("--env-file"), QStringLiteral("a b.env"),
                                      QStringLiteral("--json"), QStringLiteral("--callback"), QStringLiteral("call me"),
                                      QStringLiteral("call"), QStringLiteral("bob")});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const Options& options = std::get<Options>(parsed);
  EXPECT_EQ(options.profile, QStringLiteral("p2"));
  EXPECT_EQ(options.envFile, QStringLiteral("a b.env"));
  EXPECT_EQ(options.callbackMessage, QStringLiteral("call me"));
  EXPECT_TRUE(options.json);
  EXPECT_FALSE(options.allowLoopback);  // never on unless asked for
}

TEST(CliArguments, RefusedCommandLinesSayWhy) {
  struct Case {
    const char* line;
    const char* mentions;
  };
  // Each message only has to contain the phrase. An empty "--profile=" is refused like a missing
  // value, and options that belong to another command name the command they go with.
  const Case cases[] = {
      {"", "no command"},
      {"dance", "unknown command dance"},
      {"call", "needs a user name"},
      {"call bob carol", "unexpected argument carol"},
      {"call bob --frobnicate", "unknown option --frobnicate"},
      {"call bob --profile", "--profile needs a value"},
      {"call bob --profile=", "--profile needs a value"},
      {"call bob --profile ../../etc", "profile names"},
      {"wait --answer --decline", "exclude each other"},
      {"call bob --answer", "go with wait"},
      {"login alice --script s.txt", "--script goes with call or wait"},
      {"register alice", "needs --email"},
      {"call bob --email a@b.c", "--email goes with register"},
      {"wait --callback hi", "--callback goes with call"},
      {"call bob --call-back", "--call-back goes with wait"},
  };
  for (const Case& c : cases) {
    const auto parsed = parseArguments(split(c.line));
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << c.line;
    const QString message = std::get<UsageError>(parsed).message;
    EXPECT_TRUE(message.contains(QString::fromUtf8(c.mentions))) << c.line << " -> " << message.toStdString();
    // Usage errors are single-line messages.
    EXPECT_FALSE(message.contains(u'\n')) << c.line;
  }
}

TEST(CliArguments, HelpDocumentsEveryDistinctExitStatus) {
  // Each status must start its own help line, indented two spaces and followed by two spaces, e.g.
  // "\n  3  ".
  const int statuses[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::set<int> seen;
  const QString help = usageText();
  for (int status : statuses) {
    EXPECT_TRUE(help.contains(QStringLiteral("\n  %1  ").arg(status))) << status;
    seen.insert(status);
  }
  // Pins canceled to 8, the highest status in the list.
  EXPECT_EQ(static_cast<int>(ExitStatus::canceled), 8);
  // The set's size equals the array's size only if no status is listed twice.
  EXPECT_EQ(seen.size(), std::size(statuses));
}

TEST(CliScript, LinesAndPauses) {
  using K = ScriptStep::Kind;
  struct Case {
    const char* text;
    std::vector<ScriptStep> steps;
  };
  // Each kept line becomes a type step with "\n" appended, even without a final newline, and
  // "\r\n" becomes "\n". Blank or whitespace-only lines are dropped, and a pause line may have
  // surrounding and inner spaces. 3600000 is accepted as a pause of kMaxPauseMs, while 3600001 is
  // refused below.
  const Case cases[] = {
      {"hello world", {{K::type, QStringLiteral("hello world\n"), 0}}},
      {"hi\n<pause 250>\nthere\n", {{K::type, QStringLiteral("hi\n"), 0}, {K::pause, {}, 250}, {K::type, QStringLiteral("there\n"), 0}}},
      {"  <pause   0>  \r\nok\r\n", {{K::pause, {}, 0}, {K::type, QStringLiteral("ok\n"), 0}}},
      {"\n\n   \n", {}},
      {"a <pause 5> b", {{K::type, QStringLiteral("a <pause 5> b\n"), 0}}},  // only a whole line pauses
      {"caf\u00e9 \U0001F600!", {{K::type, QStringLiteral("caf\u00e9 \U0001F600!\n"), 0}}},
      {"<pause 3600000>", {{K::pause, {}, kMaxPauseMs}}},
  };
  for (const Case& c : cases) {
    const Script script = parseScript(QString::fromUtf8(c.text));
    EXPECT_FALSE(script.error) << c.text << ": " << script.error.value_or(QString()).toStdString();
    EXPECT_EQ(script.steps, c.steps) << c.text;
  }
}

TEST(CliScript, BadPausesNameTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"hi\n<pause>", "line 2: a pause reads <pause MS>"},
      {"<pause 10", "line 1: a pause reads <pause MS>"},
      {"<pause10>", "line 1: a pause reads <pause MS>"},
      {"x\n\n<pause -5>", "line 3: the pause \"-5\" is not a number"},
      {"<pause 1.5>", "line 1: the pause \"1.5\" is not a number"},
      {"<pause 3600001>", "line 1: a pause is at most"},
      {"<pause 99999999999999999999>", "line 1: the pause"},
  };
  for (const Case& c : cases) {
    const Script script = parseScript(QString::fromUtf8(c.text));
    ASSERT_TRUE(script.error) << c.text;
    EXPECT_TRUE(script.error->startsWith(QString::fromUtf8(c.error))) << c.text << " -> " << script.error->toStdString();
    // Parsing is all-or-nothing: an error leaves no steps, even when lines before it were valid.
    EXPECT_TRUE(script.steps.empty()) << c.text;
  }
}

}  // namespace
}  // namespace tavrello::cli

/*
 * Turns the program's argument list, without the program name, into either an Options value or a
 * UsageError, and supplies the --help text. parseArguments walks the arguments once. Value options
 * are matched through the kValueOptions table, flags set booleans, and every other word is
 * collected as positional. The first positional word then picks the command, and call, login and
 * register take one more as the user name. Last come checks that refuse options that don't belong
 * to the chosen command, so a returned Options never mixes options meant for different commands.
 */
#include "cli/cli_options.h"

namespace tavrello::cli {

namespace {

// Options that take a value, as "--name VALUE" or "--name=VALUE".
struct ValueOption {
  // Matched exactly as "--name", or as a prefix followed by '='.
  const char* name;
  // Pointer to the QString member of Options that receives the value, so one loop in
  // parseArguments serves every entry of kValueOptions.
  QString Options::*field;
};

// No entry is a prefix of another plus '=' ("--call-back" does not start with "--callback="), so
// at most one entry matches an argument. A repeated option overwrites the earlier value.
const ValueOption kValueOptions[] = {
    {"--profile", &Options::profile},       {"--env-file", &Options::envFile},
    {"--script", &Options::scriptFile},     {"--email", &Options::email},
    {"--callback", &Options::callbackMessage},
};

// Accepts 1 to 32 characters, each an ASCII letter or digit, '_' or '-': "work-2" passes, while "a
// b" and a 33-character name fail.
bool isPlainName(const QString& name) {
  if (name.isEmpty() || name.size() > 32) return false;
  for (QChar c : name) {
    // isLetterOrNumber is true for any Unicode letter, so the check below 128 limits names to
    // ASCII: "é" is refused.
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'_' && c != u'-') return false;
  }
  return true;
}

}  // namespace

std::variant<Options, UsageError> parseArguments(const QStringList& arguments) {
  Options options;
  QStringList positional;
  // Kept apart from options.answer because the default AnswerMode::ask can't show whether either
  // flag was given, and both checks below depend on that.
  bool answerGiven = false;
  for (int i = 0; i < arguments.size(); ++i) {
    const QString& arg = arguments.at(i);
    // Everything after "--" is positional even when it starts with '-', so "call -- -bob" calls
    // "-bob".
    if (arg == QLatin1String("--")) {
      positional += arguments.mid(i + 1);
      break;
    }
    // A lone "-" counts as a word, not an option.
    if (!arg.startsWith(u'-') || arg == QLatin1String("-")) {
      positional << arg;
      continue;
    }
    // Returns at once, skipping command and consistency checks, so "--help bogus" prints help. An
    // unknown option placed before it still fails first.
    if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
      options.command = Command::help;
      return options;
    }
    if (arg == QLatin1String("--version")) {
      options.command = Command::version;
      return options;
    }
    bool matched = false;
    for (const ValueOption& option : kValueOptions) {
      const QString name = QString::fromLatin1(option.name);
      if (arg == name) {
        // The option is the last argument and has no following value.
        if (i + 1 >= arguments.size()) return UsageError{name + QStringLiteral(" needs a value")};
        // The next argument is taken as the value whatever it looks like: "--profile --json" sets
        // the profile to "--json".
        options.*option.field = arguments.at(++i);
        matched = true;
      } else if (arg.startsWith(name + u'=')) {
        options.*option.field = arg.mid(name.size() + 1);
        matched = true;
      }
      if (matched) {
        // Both forms refuse an empty value, so "--email=" and "--email ''" give the same error.
        if ((options.*option.field).isEmpty()) return UsageError{name + QStringLiteral(" needs a value")};
        break;
      }
    }
    if (matched) continue;
    if (arg == QLatin1String("--json")) {
      options.json = true;
    } else if (arg == QLatin1String("--verbose") || arg == QLatin1String("-v")) {
      options.verbose = true;
    } else if (arg == QLatin1String("--allow-loopback")) {
      options.allowLoopback = true;
    } else if (arg == QLatin1String("--call-back")) {
      options.callBack = true;
    } else if (arg == QLatin1String("--answer") || arg == QLatin1String("--decline")) {
      const AnswerMode mode = arg == QLatin1String("--answer") ? AnswerMode::answer : AnswerMode::decline;
      // Repeating the same flag is accepted. Only giving one of the pair after the other is
      // refused.
      if (answerGiven && options.answer != mode) return UsageError{QStringLiteral("--answer and --decline exclude each other")};
      options.answer = mode;
      answerGiven = true;
    } else {
      return UsageError{QStringLiteral("unknown option ") + arg};
    }
  }

  if (positional.isEmpty()) return UsageError{QStringLiteral("no command given (call, wait, login, register or history)")};
  const QString command = positional.takeFirst();
  // Takes the next positional word, trimmed, as options.peer. A missing word and a word that is
  // only spaces give the same error, for example "call needs a user name".
  const auto takeName = [&](const char* what) -> std::optional<UsageError> {
    if (positional.isEmpty()) return UsageError{command + QStringLiteral(" needs ") + QLatin1String(what)};
    options.peer = positional.takeFirst().trimmed();
    if (options.peer.isEmpty()) return UsageError{command + QStringLiteral(" needs ") + QLatin1String(what)};
    return std::nullopt;
  };
  if (command == QLatin1String("call")) {
    options.command = Command::call;
    if (auto error = takeName("a user name")) return *error;
  } else if (command == QLatin1String("wait")) {
    // wait and history take no name, so a word after them fails the check for leftover
    // positionals.
    options.command = Command::wait;
  } else if (command == QLatin1String("login")) {
    options.command = Command::login;
    if (auto error = takeName("a user name")) return *error;
  } else if (command == QLatin1String("history")) {
    options.command = Command::history;
  } else if (command == QLatin1String("register")) {
    options.command = Command::registerAccount;
    if (auto error = takeName("a user name")) return *error;
    // Checked after the name, so "register" alone first reports the missing user name.
    if (options.email.isEmpty()) return UsageError{QStringLiteral("register needs --email ADDRESS")};
  } else {
    return UsageError{QStringLiteral("unknown command ") + command};
  }
  // Only the first leftover word is named: "call alice bob" gives "unexpected argument bob".
  if (!positional.isEmpty()) return UsageError{QStringLiteral("unexpected argument ") + positional.first()};

  // An empty profile means none was given. Any other profile must pass isPlainName.
  if (!options.profile.isEmpty() && !isPlainName(options.profile)) {
    return UsageError{QStringLiteral("profile names are letters, digits, '-' and '_' (at most 32)")};
  }
  // The checks below run in a fixed order, and the first one that fails is the error reported.
  const bool talks = options.command == Command::call || options.command == Command::wait;
  if (!talks && !options.scriptFile.isEmpty()) return UsageError{QStringLiteral("--script goes with call or wait")};
  // answerGiven is used here because "--answer" leaves options.answer different from its default
  // while "--decline" does too. Either one alone is enough to refuse a command other than wait.
  if (answerGiven && options.command != Command::wait) {
    return UsageError{QStringLiteral("--answer and --decline go with wait")};
  }
  if (!options.callbackMessage.isEmpty() && options.command != Command::call) {
    return UsageError{QStringLiteral("--callback goes with call")};
  }
  if (options.callBack && options.command != Command::wait) return UsageError{QStringLiteral("--call-back goes with wait")};
  if (!options.email.isEmpty() && options.command != Command::registerAccount) {
    return UsageError{QStringLiteral("--email goes with register")};
  }
  return options;
}

// The exit statuses listed match the values of ExitStatus in cli_options.h.
QString usageText() {
  return QStringLiteral(
      "Usage: tavrello-cli [options] call USER     call USER and talk\n"
      "       tavrello-cli [options] wait          wait for one call and talk\n"
      "       tavrello-cli [options] login USER    log in by name (the code is read from the terminal)\n"
      "       tavrello-cli [options] register USER --email ADDRESS\n"
      "       tavrello-cli [options] history       list the calls of this profile\n"
      "\n"
      "Calls use the account the program last logged in on the profile. Words typed on standard\n"
      "input are sent as in the program: a space or . , ! ? finishes a word, a pause sends it after\n"
      "the auto-send delay. The call ends at the end of input or on Ctrl-C.\n"
      "\n"
      "Options:\n"
      "  --profile NAME     use the profile NAME (its own data, login and keychain entry)\n"
      "  --env-file PATH    read the backend addresses from PATH\n"
      "  --script FILE      type FILE's lines instead of standard input; a line \"<pause MS>\"\n"
      "                     waits MS milliseconds; the call ends after the last line\n"
      "  --answer           (wait) answer the call without asking\n"
      "  --decline          (wait) decline the call without asking\n"
      "  --callback TEXT    (call) when nobody answers, send TEXT as a callback request\n"
      "  --call-back        (wait) call back whoever sends a callback request\n"
      "  --json             print one JSON object per event\n"
      "  --allow-loopback   admit loopback network candidates (tests on one machine)\n"
      "  --verbose          print the diagnostic log on standard error\n"
      "  --version          print the version\n"
      "  -h, --help         print this help\n"
      "\n"
      "Exit status:\n"
      "  0  the call was hung up here (or the login finished)\n"
      "  1  error (connection, login, set-up)\n"
      "  2  bad command line or script\n"
      "  3  the other side hung up, or the link was lost\n"
      "  4  the call was declined\n"
      "  5  the other side is busy\n"
      "  6  the other side is offline or does not exist\n"
      "  7  nobody answered in time\n"
      "  8  the caller gave up while the call rang here\n");
}

}  // namespace tavrello::cli

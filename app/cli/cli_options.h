#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace tavrello::cli {

// How a run of tavrello-cli ended; the process exit status.
enum class ExitStatus : int {
  hungUpHere = 0,    // we ended the call (end of input, end of script, Ctrl-C) or a login finished
  error = 1,         // connection, login or set-up failure
  badInput = 2,      // the command line or the script could not be understood
  hungUpByPeer = 3,  // the other side ended the call or the link was lost
  declined = 4,      // the call was refused (by the callee, or by us with --decline)
  busy = 5,          // the callee is in another call
  offline = 6,       // the callee is not online, or no such user
  timedOut = 7,      // nobody answered within the call time-out
  canceled = 8,      // the caller gave up while the call rang here
};

enum class Command { call, wait, login, registerAccount, history, help, version };

// What to do with an incoming call.
enum class AnswerMode { ask, answer, decline };

struct Options {
  Command command = Command::help;
  QString peer;           // call: who to call; login/register: the user name
  QString email;          // register
  QString profile;
  QString envFile;
  QString scriptFile;
  QString callbackMessage;  // sent as a callback request when our call is not answered
  bool json = false;
  bool verbose = false;
  bool allowLoopback = false;
  bool callBack = false;  // answer a received callback request by calling back
  AnswerMode answer = AnswerMode::ask;
};

struct UsageError {
  QString message;
};

// `arguments` without the program name.
std::variant<Options, UsageError> parseArguments(const QStringList& arguments);

// The --help text, exit statuses included.
QString usageText();

}  // namespace tavrello::cli

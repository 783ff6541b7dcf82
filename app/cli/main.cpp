// tavrello-cli: calls from a terminal, over the same core as the program.
#include "tavrello_version.h"
#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "cli/event_printer.h"
#include "cli/terminal_input.h"
#include "platform/log.h"

#include <QCoreApplication>
#include <QLocale>
#include <QSocketNotifier>

#include <QCoro/QCoroTask>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace tavrello;

namespace {

// Self-pipe: the signal handler writes to [1] and the event loop watches [0]; both stay -1 if
// pipe() fails.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, so it only writes one byte; the session is interrupted later from the
// event loop.
void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Tavrello"));
  QCoreApplication::setApplicationVersion(QStringLiteral(TAVRELLO_VERSION));
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

  const auto parsed = cli::parseArguments(app.arguments().mid(1));
  if (const auto* usage = std::get_if<cli::UsageError>(&parsed)) {
    std::fprintf(stderr, "tavrello-cli: %s (see tavrello-cli --help)\n", usage->message.toUtf8().constData());
    return static_cast<int>(cli::ExitStatus::badInput);
  }
  const cli::Options options = std::get<cli::Options>(parsed);
  if (options.command == cli::Command::help) {
    std::fputs(cli::usageText().toUtf8().constData(), stdout);
    return 0;
  }
  if (options.command == cli::Command::version) {
    std::printf("tavrello-cli %s\n", TAVRELLO_VERSION);
    return 0;
  }

  // The diagnostic log is for --verbose; errors reach the user as one line of their own.
  if (options.verbose) {
    log::setSink([](const QString& line) { std::fprintf(stderr, "%s\n", line.toUtf8().constData()); });
  } else {
    log::setSink([](const QString&) {});
  }

  cli::EventPrinter printer(options.json);
  auto* session = new cli::Session(options, printer, &app);

  // Ctrl-C and termination hang up through the event loop.
  if (::pipe(g_signalPipe) == 0) {
    // If pipe() failed, no handlers are installed and SIGINT or SIGTERM ends the process by
    // default.
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    // Reading the byte keeps the notifier from firing again for the same signal.
    QObject::connect(notifier, &QSocketNotifier::activated, session, [session] {
      char byte = 0;
      [[maybe_unused]] const auto got = ::read(g_signalPipe[0], &byte, 1);
      session->interrupt();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }
  // A write to a closed pipe then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  int status = static_cast<int>(cli::ExitStatus::error);
  // waitFor runs the event loop until the coroutine finishes; the lambda stores the session's exit
  // code in status.
  QCoro::waitFor([](cli::Session* s, int* out) -> QCoro::Task<void> { *out = co_await s->run(); }(session, &status));
  delete session;
  // Undoes keystroke mode if the session left it on; it does nothing if the mode was never saved.
  cli::TerminalInput::restore();
  return status;
}

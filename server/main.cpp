#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/options.h"
#include "core/server.h"
#include "tavrello_version.h"

int main(int argc, char** argv) {
  using namespace tavrello::server;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parseOptions(args, [](const char* name) { return std::getenv(name); });
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::fputs(usageText(), stdout);
    return 0;
  }
  if (std::holds_alternative<VersionRequested>(parsed)) {
    std::fputs("tavrello-server " TAVRELLO_VERSION "\n", stdout);
    return 0;
  }
  if (auto* err = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "tavrello-server: %s\n%s", err->c_str(), usageText());
    return 2;
  }

  // Block the stop signals before any thread starts so only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    Config config = std::get<Config>(std::move(parsed));
    Server server(config);
    server.start();
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Both signals drain: a deployment restarting this node loses no answer and no client.
    server.drain(config.drainTimeout);
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrello-server: %s\n", e.what());
    return 1;
  }
  return 0;
}

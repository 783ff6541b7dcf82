#pragma once
// The real tavrello-server program as a child process on 127.0.0.1, for tests of what only the
// program does (signals, its log on stderr, its data directory on a real file system).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrello::server::test {

// A fresh folder under the temporary directory, removed with everything in it when the test ends,
// also when an assertion ends it early.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& what);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ServerProcess {
 public:
  // `prefix` runs before the program (e.g. a namespace wrapper that ends in exec); `env` adds
  // NAME=value pairs. Waits for the "listening" line; throws when it does not come.
  ServerProcess(std::vector<std::string> args, std::vector<std::string> env = {},
                std::vector<std::string> prefix = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything written to stderr so far.
  const std::string& output();
  // Waits (bounded) until the pattern shows up in stderr.
  std::optional<std::smatch> waitFor(const std::regex& re, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends the signal and waits (bounded) for the exit; returns the wait status, or -1 when the
  // process had to be killed.
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // register → code from the log mailer's line → validate; returns the token.
  std::string createAccount(const std::string& name);

 private:
  void pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string out_;
  std::string matched_;  // keeps the text a returned match points into alive
};

}  // namespace tavrello::server::test

/*
 * Runs the server binary as a child process and collects its stderr through a non-blocking pipe
 * into out_. pump drains the pipe, waitFor searches the collected text, and stop signals and reaps
 * the child. The constructor learns the port from the "listening" line. createAccount finds its
 * confirmation code in the log line the "log" mailer writes.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "testkit/loopback_client.h"
#include "util/crypto.h"

namespace tavrello::server::test {

ScratchDir::ScratchDir(const std::string& what)
    : path_(std::filesystem::temp_directory_path() / ("tavrello-" + what + "-" + crypto::toHex(crypto::randomBytes(6)))) {
  // create_directories throws on failure, so a test never runs without its folder.
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

ServerProcess::ServerProcess(std::vector<std::string> args, std::vector<std::string> env,
                             std::vector<std::string> prefix) {
  std::vector<std::string> argv = std::move(prefix);
  // Another build of the program may stand in (say, to see a test fail against an older one).
  const char* other = std::getenv("TAVRELLO_TEST_SERVER");
  // An empty TAVRELLO_TEST_SERVER counts as unset.
  argv.emplace_back(other && *other ? other : TAVRELLO_SERVER_BINARY);
  for (auto& a : args) argv.push_back(std::move(a));
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    // putenv keeps the pointer, which stays valid here because the child's copy of env lives until
    // exec.
    for (auto& e : env) ::putenv(e.data());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The write end is closed in the parent, so a read returns end-of-file once the child and its
  // descendants are gone.
  fd_ = fds[0];
  ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  // If exec fails, the child exits with 127 and never prints this line, so the constructor throws
  // after 20 s with whatever output there is.
  auto m = waitFor(std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"), std::chrono::seconds(20));
  if (!m) {
    stop(SIGKILL);
    throw std::runtime_error("the server did not start:\n" + out_);
  }
  port_ = static_cast<std::uint16_t>(std::stoi((*m)[1]));
}

ServerProcess::~ServerProcess() {
  // A still-running child is killed outright, so no process outlives the test.
  if (pid_ > 0) stop(SIGKILL);
  if (fd_ >= 0) ::close(fd_);
}

// Waits up to `wait` for data, then reads until the pipe is empty or at end-of-file, at most 64
// reads of 8 KiB.
void ServerProcess::pump(std::chrono::milliseconds wait) {
  if (fd_ < 0) return;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[8192];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, static_cast<std::size_t>(n));
  }
}

const std::string& ServerProcess::output() {
  pump(std::chrono::milliseconds(0));
  return out_;
}

// Searches all output since start, so a line that matched before matches again. The check comes
// before the deadline test, so even a zero timeout searches once.
std::optional<std::smatch> ServerProcess::waitFor(const std::regex& re, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int i = 0; i < 100000; ++i) {
    // The match holds iterators into matched_, which later pumps do not change; a match stays
    // valid until the next waitFor.
    matched_ = out_;
    std::smatch m;
    if (std::regex_search(matched_, m, re)) return m;
    if (std::chrono::steady_clock::now() >= deadline) break;
    pump(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

int ServerProcess::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int i = 0; i < 100000; ++i) {
    // Reading while waiting keeps a child that writes to stderr as it shuts down from blocking on
    // a full pipe.
    pump(std::chrono::milliseconds(10));
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Collects what was written just before the exit.
      pump(std::chrono::milliseconds(0));
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

std::string ServerProcess::createAccount(const std::string& name) {
  auto reg = testkit::httpRequest(port_, "POST", "/api/users/register",
                                  nlohmann::json{{"username", name}, {"email", name + "@example.com"}}.dump());
  if (reg.status != 200) throw std::runtime_error("register " + name + ": " + reg.body);
  auto m = waitFor(std::regex("mail: to=" + name + " code=(\\d{6})"));
  if (!m) throw std::runtime_error("no code for " + name);
  std::string code = (*m)[1];
  auto val = testkit::httpRequest(port_, "POST", "/api/users/validate",
                                  nlohmann::json{{"username", name}, {"code", code}}.dump());
  if (val.status != 200) throw std::runtime_error("validate " + name + ": " + val.body);
  return nlohmann::json::parse(val.body)["token"];
}

}  // namespace tavrello::server::test

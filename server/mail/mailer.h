#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/runtime.h"

namespace tavrello::server {

struct CodeMail {
  std::string username;
  std::string email;
  std::string code;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Called on the network thread: must not wait for the network.
  virtual void sendCode(const CodeMail& mail) = 0;
};

// For local runs and tests: the code goes to the server's log as
// "mail: to=<username> code=<code>". Never use it where the log is shared.
class LogMailer final : public Mailer {
 public:
  explicit LogMailer(LogSink sink) : sink_(std::move(sink)) {}
  void sendCode(const CodeMail& mail) override;

 private:
  LogSink sink_;
};

// Sends through an SMTP relay on a worker thread so a slow relay never stalls signaling.
class SmtpMailer final : public Mailer {
 public:
  SmtpMailer(SmtpSettings settings, Logger& log);
  ~SmtpMailer() override;
  void sendCode(const CodeMail& mail) override;

 private:
  void run();
  bool deliver(const CodeMail& mail);

  SmtpSettings settings_;
  Logger& log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<CodeMail> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

std::string composeCodeMail(const SmtpSettings& settings, const CodeMail& mail, std::int64_t nowMs);

}  // namespace tavrello::server

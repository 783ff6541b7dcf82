#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/server.h"
#include "mail/mailer.h"
#include "testkit/loopback_client.h"

namespace tavrello::server::test {

using testkit::HttpResult;
using testkit::WsClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Real time plus an offset the test moves forward.
class FakeClock {
 public:
  Clock clock() {
    return [this] { return systemClock()() + offset_.load(); };
  }
  void advance(std::chrono::milliseconds by) { offset_ += by.count(); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

class RecordingMailer final : public Mailer {
 public:
  void sendCode(const CodeMail& mail) override {
    std::lock_guard lock(mutex_);
    mails_.push_back(mail);
  }
  std::optional<std::string> lastCodeFor(const std::string& username) {
    std::lock_guard lock(mutex_);
    for (auto it = mails_.rbegin(); it != mails_.rend(); ++it) {
      if (it->username == username) return it->code;
    }
    return std::nullopt;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return mails_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<CodeMail> mails_;
};

struct Account {
  std::string name;
  std::int64_t id = 0;
  std::string token;
};

// A fresh server with its own data directory on an ephemeral loopback port per test.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Adjust the configuration before the server starts.
  virtual void configure(Config&) {}

  std::uint16_t port() const { return server_->port(); }
  HttpResult post(const std::string& path, const Json& body, const std::string& bearer = {});
  HttpResult get(const std::string& path, const std::string& bearer = {});
  // register → e-mailed code → validate.
  Account createAccount(const std::string& name, const std::string& avatarBase64 = {});
  // Connected and registered signaling client.
  std::unique_ptr<WsClient> online(const Account& account);
  Json history(const Account& account);
  std::vector<std::string> logLines();

  FakeClock clock_;
  std::shared_ptr<RecordingMailer> mail_ = std::make_shared<RecordingMailer>();
  std::filesystem::path dataDir_;
  Config config_;
  std::unique_ptr<Server> server_;

 private:
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// Standard 1x1 PNG and a generated JPEG, Base64 encoded.
extern const char* const kTinyPngBase64;
std::string jpegBase64(int width, int height);
std::string base64(const std::string& bytes);

}  // namespace tavrello::server::test

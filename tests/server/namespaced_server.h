#pragma once
// A real server whose data folder is mounted only inside its own mount namespace (a small tmpfs,
// a loop-mounted image): what the tests do to that disk touches nothing else on the machine.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server_process.h"
#include "testkit/loopback_client.h"

namespace tavrello::server::test {

class NamespacedServerTest : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  // Runs a shell command inside the server's mount namespace.
  void inside(const std::string& command) {
    std::string line = "nsenter -t " + std::to_string(server_->pid()) + " -m -- sh -c '" + command + "'";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  std::uint16_t port() const { return server_->port(); }

  std::unique_ptr<testkit::WsClient> online(const std::string& name, const std::string& token) {
    auto ws = std::make_unique<testkit::WsClient>(port());
    ws->send(Json{{"type", "register"}, {"username", name}, {"token", token}});
    EXPECT_TRUE(ws->waitFor("registered", std::chrono::seconds(5))) << name;
    return ws;
  }

  std::filesystem::path dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string aliceToken_, bobToken_;
};

}  // namespace tavrello::server::test

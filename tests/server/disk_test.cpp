// The data folder on a small tmpfs of the server's own mount namespace, filled up while the
// server runs: requests get an error answer, what was stored stays, and everything that needs
// no write (reads, signaling, calls) goes on. (A remount read-only is refused by the kernel while
// the server holds its database open for writing, so a running server meets a read-only disk
// only as write errors, which this covers.)

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "namespaced_server.h"
#include "server_process.h"
#include "store/sqlite_store.h"
#include "testkit/loopback_client.h"
#include "util/crypto.h"

namespace tavrello::server::test {
namespace {

using testkit::httpRequest;
using testkit::WsClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class DataDiskTest : public NamespacedServerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || std::system("command -v unshare >/dev/null && command -v nsenter >/dev/null") != 0) {
      GTEST_SKIP() << "needs root with unshare and nsenter (a private mount namespace)";
    }
    dir_ = std::filesystem::temp_directory_path() / ("tavrello-disk-" + crypto::toHex(crypto::randomBytes(6)));
    std::filesystem::create_directories(dir_);
    // The tmpfs exists only in the server's namespace and goes away with it.
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--data-dir", dir_.string(), "--mail", "log"},
        std::vector<std::string>{},
        std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c",
                                 "mount -t tmpfs -o size=3m,mode=0700 tmpfs \"$0\" && exec \"$@\"", dir_.string()});
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // alice calls bob, bob answers, alice hangs up.
  void call(const std::string& session) {
    auto alice = online("alice", aliceToken_);
    auto bob = online("bob", bobToken_);
    alice->send(Json{{"type", "call"}, {"sessionId", session}, {"recipientUsername", "bob"}});
    ASSERT_TRUE(bob->waitFor("incoming-call", 5s));
    bob->send(Json{{"type", "accept-call"}, {"sessionId", session}});
    ASSERT_TRUE(alice->waitFor("call-accepted", 5s));
    alice->send(Json{{"type", "hangup"}, {"sessionId", session}});
    ASSERT_TRUE(bob->waitFor("hangup", 5s));
  }

  Json history(const std::string& token) {
    auto r = httpRequest(port(), "GET", "/api/call-history/history", {}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"]["history"];
  }

  // Every way of writing fails with an answer, never a hang or a dropped connection.
  void expectWritesRefused(const std::string& label) {
    auto reg = httpRequest(port(), "POST", "/api/users/register",
                           Json{{"username", "newbie"}, {"email", "n@example.com"}}.dump());
    EXPECT_EQ(reg.status, 500) << label << ": " << reg.body;
    auto contact = httpRequest(port(), "POST", "/api/users/contact", Json{{"message", "hi"}}.dump(), aliceToken_);
    EXPECT_EQ(contact.status, 500) << label << ": " << contact.body;
    const std::string png =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    auto avatar = httpRequest(port(), "POST", "/api/users/update", Json{{"avatar", png}}.dump(), aliceToken_);
    EXPECT_EQ(avatar.status, 500) << label << ": " << avatar.body;
  }

  // Reads and signaling carry on: the old history, a fresh registration, a whole call.
  void expectServingWhatItCan(const std::string& label) {
    EXPECT_EQ(httpRequest(port(), "GET", "/healthz").status, 200) << label;
    auto h = history(aliceToken_);
    ASSERT_EQ(h.size(), 1u) << label;
    EXPECT_EQ(h[0]["username"], "bob");
    call("during-" + label);
  }
};

TEST_F(DataDiskTest, FullDiskRefusesWritesKeepsDataAndServesTheRest) {
  aliceToken_ = server_->createAccount("alice");
  bobToken_ = server_->createAccount("bob");
  call("before");
  ASSERT_EQ(history(aliceToken_).size(), 1u);

  // Full: a filler file takes every free block.
  inside("dd if=/dev/zero of=" + dir_.string() + "/filler bs=64k 2>/dev/null; sync; true");
  expectWritesRefused("full");
  expectServingWhatItCan("full");
  int leftovers = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(server_->pid()) + "/root" +
                                                     dir_.string() + "/avatars")) {
    leftovers += e.path().extension() == ".tmp";
  }
  EXPECT_EQ(leftovers, 0) << "no half-written avatar stays behind";
  inside("rm " + dir_.string() + "/filler");
  EXPECT_EQ(server_->createAccount("carol").empty(), false) << "space is back, writes work again";

  call("after");

  // Nothing stored before the trouble was lost, and the file (copied out of the namespace with
  // its journal) opens cleanly.
  auto copy = std::filesystem::path(dir_.string() + "-copy");  // outside the tmpfs
  std::filesystem::create_directories(copy);
  inside("cp " + dir_.string() + "/tavrello.db " + dir_.string() + "/tavrello.db-wal " + copy.string() + "/");
  {
    SqliteStore store(copy / "tavrello.db");
    for (const char* name : {"alice", "bob", "carol"}) EXPECT_TRUE(store.userByName(name)) << name;
    EXPECT_TRUE(store.token(crypto::sha256Hex(aliceToken_)));
    EXPECT_FALSE(store.userByName("newbie")) << "a refused registration leaves nothing behind";
  }
  std::filesystem::remove_all(copy);
  EXPECT_EQ(history(bobToken_).at(0)["username"], "alice");
  EXPECT_NE(server_->output().find("call history not written"), std::string::npos)
      << "the calls during the trouble went on without their history entry";
}

}  // namespace
}  // namespace tavrello::server::test

// The data folder on an ext4 file system of its own (a loop-mounted image in the server's private
// mount namespace) that the kernel turns read-only while the server runs, as errors=remount-ro does
// after a disk error. The kernel refuses a plain read-only remount while the server holds its
// database open for writing, so this is how a running server meets a read-only disk: writes to
// its open files fail with EIO, new files with EROFS, reads go on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "namespaced_server.h"
#include "server_process.h"
#include "testkit/loopback_client.h"
#include "util/crypto.h"

namespace tavrello::server::test {
namespace {

using testkit::httpRequest;
using testkit::WsClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

class DataReadOnlyTest : public NamespacedServerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 ||
        std::system("(command -v unshare && command -v nsenter && command -v mkfs.ext4 && command -v e2fsck && "
                    "command -v losetup && test -e /dev/loop-control) >/dev/null") != 0) {
      GTEST_SKIP() << "needs root, a loop device, unshare, nsenter and the ext4 tools";
    }
    base_ = fs::temp_directory_path() / ("tavrello-rodisk-" + crypto::toHex(crypto::randomBytes(6)));
    dir_ = base_ / "data";
    image_ = base_ / "disk.img";
    fs::create_directories(dir_);
    ASSERT_EQ(std::system(("truncate -s 16M " + image_.string() + " && mkfs.ext4 -q -F " + image_.string()).c_str()), 0);
  }
  void TearDown() override {
    server_.reset();
    waitDetached();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // The image is mounted only inside the server's namespace and goes away with it (the loop
  // device detaches itself once nothing holds it).
  void startServer() {
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--data-dir", dir_.string(), "--mail", "log"},
        std::vector<std::string>{},
        std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c",
                                 "mount -o loop,errors=remount-ro \"$0\" \"$1\" && shift && exec \"$@\"",
                                 image_.string(), dir_.string()});
  }

  void waitDetached() {
    if (image_.empty()) return;
    const std::string attached = "losetup -j " + image_.string() + " | grep -q .";
    for (int i = 0; i < 100 && std::system(attached.c_str()) == 0; ++i) std::this_thread::sleep_for(50ms);
  }

  void call(const std::string& session) {
    auto alice = online("alice", aliceToken_);
    auto bob = online("bob", bobToken_);
    alice->send(Json{{"type", "call"}, {"sessionId", session}, {"recipientUsername", "bob"}});
    ASSERT_TRUE(bob->waitFor("incoming-call", 5s)) << session;
    bob->send(Json{{"type", "accept-call"}, {"sessionId", session}});
    ASSERT_TRUE(alice->waitFor("call-accepted", 5s)) << session;
    alice->send(Json{{"type", "webrtc-offer"}, {"sessionId", session}, {"offer", {{"type", "offer"}, {"sdp", "v=0"}}}});
    ASSERT_TRUE(bob->waitFor("webrtc-offer", 5s)) << session;
    alice->send(Json{{"type", "hangup"}, {"sessionId", session}});
    ASSERT_TRUE(bob->waitFor("hangup", 5s)) << session;
  }

  Json history(const std::string& token) {
    auto r = httpRequest(port(), "GET", "/api/call-history/history", {}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    return j.is_object() ? j["data"]["history"] : Json::array();
  }

  std::filesystem::path base_, image_;
};

TEST_F(DataReadOnlyTest, DiskTurnedReadOnlyRefusesWritesServesReadsAndLosesNothing) {
  startServer();
  aliceToken_ = server_->createAccount("alice");
  bobToken_ = server_->createAccount("bob");
  const std::string carolToken = server_->createAccount("carol");  // offline from here on
  call("before");
  ASSERT_EQ(history(aliceToken_).size(), 1u);
  auto avatar = httpRequest(port(), "POST", "/api/users/update", Json{{"avatar", kPng}}.dump(), bobToken_);
  ASSERT_EQ(avatar.status, 200) << avatar.body;
  const std::string bobAvatar = avatar.json()["data"].value("avatar", "");

  // No sync here: whatever was answered as done must already be on the disk.
  inside("echo tavrello-test > /sys/fs/ext4/$(basename $(findmnt -n -o SOURCE " + dir_.string() +
         "))/trigger_fs_error");
  inside("! touch " + dir_.string() + "/probe 2>/dev/null");

  // Every way of writing gets an error answer, with a JSON body: never a hang or a dropped connection.
  struct Write {
    const char* what;
    const char* path;
    Json body;
    std::string token;
  };
  const std::vector<Write> writes = {
      {"registration", "/api/users/register", Json{{"username", "newbie"}, {"email", "n@example.com"}}, {}},
      {"avatar upload", "/api/users/update", Json{{"avatar", kPng}}, aliceToken_},
      {"feedback", "/api/users/contact", Json{{"message", "hello"}}, aliceToken_},
      {"push to an offline user", "/api/users/requestCallback",
       Json{{"recipientUsername", "carol"}, {"title", "t"}, {"body", "call me"}}, aliceToken_},
      {"session refresh", "/api/users/connect", Json{{"username", "alice"}}, aliceToken_},
  };
  for (const auto& w : writes) {
    auto r = httpRequest(port(), "POST", w.path, w.body.dump(), w.token);
    EXPECT_GE(r.status, 500) << w.what << ": " << r.body;
    EXPECT_LT(r.status, 600) << w.what;
    EXPECT_TRUE(r.json().is_object() && r.json().contains("message")) << w.what << ": " << r.body;
  }

  // What needs no write goes on: probes, history, the avatar, logging in with a token, a whole call.
  EXPECT_EQ(httpRequest(port(), "GET", "/healthz").status, 200);
  ASSERT_EQ(history(aliceToken_).size(), 1u);
  ASSERT_EQ(bobAvatar.rfind("/", 0), 0u) << bobAvatar;
  auto picture = httpRequest(port(), "GET", bobAvatar);
  EXPECT_EQ(picture.status, 200) << bobAvatar;
  EXPECT_EQ(picture.contentType, "image/png");
  call("during");
  EXPECT_NE(server_->output().find("call history not written"), std::string::npos)
      << "the call went on without its history entry";
  EXPECT_EQ(history(aliceToken_).size(), 1u);

  // The disk cannot come back under a running server (it is unmounted and checked): stop it,
  // repair and mount again, and start the server anew on the same data.
  const int status = server_->stop(SIGTERM, 15s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server_->output();
  server_.reset();
  waitDetached();
  const int fsck = std::system(("e2fsck -f -y " + image_.string() + " >/dev/null 2>&1").c_str());
  EXPECT_LE(WEXITSTATUS(fsck), 1) << "the file system repairs cleanly";
  startServer();

  for (auto& [name, token] : {std::pair{"alice", aliceToken_}, std::pair{"bob", bobToken_},
                              std::pair{"carol", carolToken}}) {
    online(name, token);  // each account and its token survived
  }
  auto h = history(bobToken_);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["username"], "alice");
  EXPECT_EQ(h[0]["wasAnswered"], true);
  auto kept = httpRequest(port(), "GET", bobAvatar);
  EXPECT_EQ(kept.status, 200) << "the picture an account points at is there: " << bobAvatar;
  EXPECT_EQ(kept.body, picture.body);
  auto reg = httpRequest(port(), "POST", "/api/users/register", Json{{"username", "newbie"}, {"email", "n@example.com"}}.dump());
  EXPECT_EQ(reg.status, 200) << "a refused registration left nothing behind: " << reg.body;
  EXPECT_FALSE(server_->createAccount("dave").empty()) << "writes work again";
  call("after");
  EXPECT_EQ(history(aliceToken_).size(), 1u) << "one entry per peer, refreshed";
}

}  // namespace
}  // namespace tavrello::server::test

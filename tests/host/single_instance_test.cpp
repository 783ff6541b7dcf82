/*
 * Exercises the Linux single-instance pieces inside one process: InstanceLock on lock files,
 * InstancePaths for each profile, and InstanceServer together with ForwardToRunningInstance over a
 * local socket. The server's work runs on this thread's Qt event loop, which spinUntil drives. The
 * blocking forwarder runs on a separate QThread. The server's idle timeouts use a VirtualClock, so
 * tests move its time by hand. HostLogCapture checks the exact messages written.
 */
#include "common/command_line.h"
#include "host_log_capture.h"
#include "linux/single_instance.h"
#include "virtual_clock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrello::host {
namespace {

using testing::HostLogCapture;
using tavrello::testing::VirtualClock;

// Processes events until `done` or two seconds of real time.
template <typename Condition>
bool spinUntil(Condition done) {
  // A real-time cap, so an event that never comes fails the test instead of hanging it.
  QDeadlineTimer deadline(2000);
  while (!done() && !deadline.hasExpired()) {
    // Handles events in slices of at most 20 ms before checking the condition again.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // Checked once more, so the result reflects the final state even when the deadline and the
  // condition meet.
  return done();
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  QString path(const char* name) const { return _dir.filePath(QString::fromLatin1(name)); }
  QTemporaryDir _dir;
  VirtualClock _clock;
};

TEST_F(SingleInstanceTest, OnlyOneHolderOfTheLockUntilItIsGone) {
  auto first = std::make_unique<InstanceLock>(path("a.lock"));
  EXPECT_EQ(first->tryAcquire(), InstanceLock::Result::acquired);
  InstanceLock second(path("a.lock"));
  EXPECT_EQ(second.tryAcquire(), InstanceLock::Result::heldByAnother);
  InstanceLock otherProfile(path("b.lock"));
  EXPECT_EQ(otherProfile.tryAcquire(), InstanceLock::Result::acquired);
  first.reset();  // as when the process ends, however it ends
  EXPECT_EQ(second.tryAcquire(), InstanceLock::Result::acquired);

  // A lock file whose folder does not exist is reported as unavailable, which is distinct from
  // being held by another copy.
  InstanceLock nowhere(path("missing/folder/a.lock"));
  EXPECT_EQ(nowhere.tryAcquire(), InstanceLock::Result::unavailable);
}

TEST_F(SingleInstanceTest, PathsSeparateProfiles) {
  const InstancePaths plain = InstancePaths::forProfile("");
  const InstancePaths ann = InstancePaths::forProfile("ann");
  EXPECT_TRUE(plain.socket.endsWith(QStringLiteral("/tavrello.sock")));
  EXPECT_TRUE(ann.socket.endsWith(QStringLiteral("/tavrello-ann.sock")));
  EXPECT_NE(plain.lockFile, ann.lockFile);
}

TEST_F(SingleInstanceTest, ForwardsALinkAndWaitsForTheAnswer) {
  std::vector<std::string> starts;
  InstanceServer server(path("s.sock"), [&](const std::string& link) { starts.push_back(link); }, _clock);
  ASSERT_TRUE(server.listen());

  // The empty link is forwarded too and reaches the handler as "". Its log stops after "Found
  // existing instance".
  for (const std::string link : {"tavrello://ann", ""}) {
    // A fresh capture on each round keeps the two rounds' messages apart.
    HostLogCapture log;
    bool forwarded = false;
    // The forwarding copy blocks on its socket: run it beside this thread's event loop.
    std::unique_ptr<QThread> second(QThread::create([&] { forwarded = ForwardToRunningInstance(path("s.sock"), link); }));
    second->start();
    // ASSERT stops here if the thread never finishes, because Qt aborts when a still-running
    // QThread is destroyed.
    ASSERT_TRUE(spinUntil([&] { return second->isFinished(); }));
    EXPECT_TRUE(forwarded);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.back(), link);
    const std::vector<std::string> expected =
        link.empty() ? std::vector<std::string>{"Found existing instance"}
                     : std::vector<std::string>{"Found existing instance", "Sending deep link to existing instance",
                                                "Deep link sent: " + link};
    EXPECT_EQ(log.messages(), expected);
  }
  // Two rounds and two calls: each forward was handled exactly once.
  EXPECT_EQ(starts.size(), 2u);
}

TEST_F(SingleInstanceTest, NoRunningCopyMeansNoForwarding) {
  // Nothing listens at this path, so forwarding fails. The short timeout keeps the test quick.
  EXPECT_FALSE(ForwardToRunningInstance(path("none.sock"), "tavrello://ann", std::chrono::milliseconds(100)));
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplaced) {
  // What a killed copy leaves: a socket file nobody listens on.
  const QByteArray file = QFile::encodeName(path("s.sock"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed first and at most sizeof - 1 bytes are copied, so the path stays
  // NUL-terminated.
  std::strncpy(address.sun_path, file.constData(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  ASSERT_TRUE(QFile::exists(path("s.sock")));

  HostLogCapture log;
  InstanceServer server(path("s.sock"), [](const std::string&) {}, _clock);
  EXPECT_TRUE(server.listen());
  // The leftover file is removed and the server listens; that removal is the only thing logged.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Removing a stale instance socket"});
}

TEST_F(SingleInstanceTest, OversizedOrUnfinishedMessagesAreDropped) {
  int starts = 0;
  InstanceServer server(path("s.sock"), [&](const std::string&) { ++starts; }, _clock);
  ASSERT_TRUE(server.listen());

  // More than a link's worth of bytes and no end: dropped without being handled.
  HostLogCapture log;
  QLocalSocket flood;
  flood.connectToServer(path("s.sock"));
  ASSERT_TRUE(spinUntil([&] { return flood.state() == QLocalSocket::ConnectedState; }));
  // Ten bytes beyond the limit come before the NUL that ends a message, so the server drops the
  // connection before any end is seen.
  flood.write(QByteArray(static_cast<qsizetype>(kMaxDeepLinkBytes) + 10, 'a') + QByteArray(1, '\0'));
  EXPECT_TRUE(spinUntil([&] { return flood.state() == QLocalSocket::UnconnectedState; }));
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Ignoring an oversized message from another instance"});

  // A link of the largest size still passes, in pieces.
  QLocalSocket largest;
  largest.connectToServer(path("s.sock"));
  ASSERT_TRUE(spinUntil([&] { return largest.state() == QLocalSocket::ConnectedState; }));
  // Two halves, together at most kMaxDeepLinkBytes. The event processing between them lets the
  // server read the first half on its own, so the test shows that a message is put together across
  // reads.
  largest.write(QByteArray(static_cast<qsizetype>(kMaxDeepLinkBytes) / 2, 'b'));
  largest.flush();
  QCoreApplication::processEvents();
  largest.write(QByteArray(static_cast<qsizetype>(kMaxDeepLinkBytes) / 2, 'b') + QByteArray(1, '\0'));
  EXPECT_TRUE(spinUntil([&] { return starts == 1; }));
  // The server answers a handled link with a single byte.
  EXPECT_TRUE(spinUntil([&] { return largest.bytesAvailable() == 1; }));
}

TEST_F(SingleInstanceTest, ACopyThatSaysNothingIsDroppedAfterTheIdleLimit) {
  int starts = 0;
  InstanceServer server(path("s.sock"), [&](const std::string&) { ++starts; }, _clock);
  ASSERT_TRUE(server.listen());
  QLocalSocket idle;
  idle.connectToServer(path("s.sock"));
  // Also waits until the server has started its idle timer on the virtual clock; advancing the
  // clock earlier would fire nothing.
  ASSERT_TRUE(spinUntil([&] { return idle.state() == QLocalSocket::ConnectedState && _clock.activeTimers() == 1; }));
  // One millisecond short of the limit the connection stays open; the final millisecond closes it.
  _clock.advance(InstanceServer::kIdleLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(idle.state(), QLocalSocket::ConnectedState);
  _clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(spinUntil([&] { return idle.state() == QLocalSocket::UnconnectedState; }));
  EXPECT_EQ(starts, 0);
}

}  // namespace
}  // namespace tavrello::host

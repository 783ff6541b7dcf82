// Two call controllers in two processes (call_driver) through the real server and the real peer
// engine. Runs inside a loopback-only network namespace.
#include "server_fixture.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>

#include <memory>

namespace tavrello::server::test {
namespace {

// One driver process; its stdout lines are the events of its screen.
class Side {
 public:
  // Starts one call_driver with the arguments port, name, token, id, mode and peer, plus an
  // optional pending session. Its stderr goes to a /tmp log named after the account and mode, and
  // only stdout is parsed.
  Side(std::uint16_t port, const Account& account, const QString& mode, const QString& peer,
       const QString& pendingSession = QString()) {
    _name = QString::fromStdString(account.name);
    QStringList args{QString::number(port), _name, QString::fromStdString(account.token), QString::number(account.id),
                     mode, peer};
    // The pending session is appended as a seventh argument only when non-empty. The resume mode
    // is the only caller that passes one.
    if (!pendingSession.isEmpty()) args << pendingSession;
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    _process.setStandardErrorFile(QStringLiteral("/tmp/call_driver_%1_%2.log").arg(_name, mode));
    _process.start(QString::fromUtf8(TAVRELLO_CALL_DRIVER), args);
  }
  // Kills a driver that is still running and waits up to 2 s, so a test that stops on a failed
  // assertion does not leave the process behind.
  ~Side() {
    if (_process.state() != QProcess::NotRunning) {
      _process.kill();
      _process.waitForFinished(2000);
    }
  }

  // Polls in 100 ms slices until the line shows up, the deadline passes or the process exits. On
  // the last two it reads the output once more, so a line flushed just before exit still counts.
  bool waitForLine(const QString& line, int limitMs = 20000) {
    QDeadlineTimer deadline(limitMs);
    while (!lines().contains(line)) {
      if (deadline.hasExpired() || _process.state() == QProcess::NotRunning) return lines().contains(line);
      _process.waitForReadyRead(100);
    }
    return true;
  }
  // The result only reflects whether DONE was printed. The extra 5 s wait lets the driver exit,
  // and a driver that has not exited by then is killed by the destructor.
  bool finish(int limitMs = 70000) {
    const bool done = waitForLine(QStringLiteral("DONE"), limitMs);
    _process.waitForFinished(5000);
    return done;
  }
  // Moves only complete lines into _lines and keeps an unfinished tail in _buffer. For example, a
  // buffer of "A\nB\nC" gives a last newline at index 3: A and B are added and "C" waits for more
  // output. Empty lines are dropped.
  const QStringList& lines() {
    _buffer += QString::fromUtf8(_process.readAllStandardOutput());
    const int end = _buffer.lastIndexOf(u'\n');
    if (end >= 0) {
      _lines += _buffer.left(end).split(u'\n', Qt::SkipEmptyParts);
      _buffer = _buffer.mid(end + 1);
    }
    return _lines;
  }
  bool has(const char* line) { return lines().contains(QString::fromUtf8(line)); }
  // Used to show that a kind of line is absent, such as any HISTORY entry.
  QStringList withPrefix(const char* prefix) {
    QStringList found;
    for (const auto& line : lines()) {
      if (line.startsWith(QString::fromUtf8(prefix))) found << line;
    }
    return found;
  }
  // Joins every line seen so far for assertion messages.
  std::string dump() { return lines().join(QStringLiteral(" | ")).toStdString(); }

 private:
  QString _name;
  QProcess _process;
  QString _buffer;
  QStringList _lines;
};

class CallIntegrationTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    alice = createAccount("alice");
    bob = createAccount("bob");
  }
  Account alice;
  Account bob;
};

TEST_F(CallIntegrationTest, AnsweredCallCarriesAWordEachWayAndEndsIdleWithHistoryOnBothSides) {
  // The callee must print REGISTERED before the caller starts, otherwise the server could report
  // bob as offline.
  Side callee(port(), bob, QStringLiteral("answer"), QString());
  ASSERT_TRUE(callee.waitForLine(QStringLiteral("REGISTERED"))) << callee.dump();
  Side caller(port(), alice, QStringLiteral("call"), QStringLiteral("bob"));
  ASSERT_TRUE(caller.finish()) << caller.dump();
  ASSERT_TRUE(callee.finish()) << callee.dump();

  // "accepted.wav" is asked for, but on loopback the answer comes before it starts and entering the
  // conversation stops it.
  for (const char* line : {"CONVERSATION bob", "CHANNEL_OPEN", "WORD hello-from-bob", "HOME", "SOUND calling.wav",
                           "HISTORY bob answered", "STATE idle"}) {
    EXPECT_TRUE(caller.has(line)) << line << ": " << caller.dump();
  }
  for (const char* line : {"RINGING alice", "CONVERSATION alice", "CHANNEL_OPEN", "WORD hello-from-alice",
                           "CONVERSATION_CLOSED", "SOUND ringing.mp3", "SOUND finished.wav", "HISTORY alice answered",
                           "STATE idle"}) {
    EXPECT_TRUE(callee.has(line)) << line << ": " << callee.dump();
  }
}

TEST_F(CallIntegrationTest, RefusedCallsEndWithTheirToneAndNotice) {
  createAccount("carol");
  struct Case {
    const char* name;
    const char* calleeMode;  // nullptr: the callee stays offline
    const char* callerMode;
    const char* callee;
    std::vector<const char*> callerLines;
    std::vector<const char*> calleeLines;
  };
  const std::vector<Case> cases = {
      {"declined", "decline", "call", "bob", {"NOTICE Call was rejected", "SOUND decline.wav", "STATE idle"},
       {"RINGING alice", "STATE idle"}},
      {"cancelled", "ring", "cancel", "bob", {"CANCELLING", "SOUND calling.wav", "STATE idle"},
       {"RINGING alice", "HISTORY alice missed", "STATE idle"}},
      {"offline", nullptr, "call", "carol", {"NOTICE carol is offline", "SOUND notonline.wav", "STATE idle"}, {}},
  };
  // Each case starts fresh drivers. The unique_ptr lets the offline case run with no callee at
  // all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Side> callee;
    // With no callee mode, the callee driver is never started, so carol stays offline and the
    // server answers the call with an offline notice.
    if (c.calleeMode) {
      callee = std::make_unique<Side>(port(), bob, QString::fromUtf8(c.calleeMode), QString());
      ASSERT_TRUE(callee->waitForLine(QStringLiteral("REGISTERED"))) << callee->dump();
    }
    Side caller(port(), alice, QString::fromUtf8(c.callerMode), QString::fromUtf8(c.callee));
    ASSERT_TRUE(caller.finish()) << caller.dump();
    for (const char* line : c.callerLines) EXPECT_TRUE(caller.has(line)) << line << ": " << caller.dump();
    // None of the refusals may leave a history entry on the caller's side.
    EXPECT_TRUE(caller.withPrefix("HISTORY").isEmpty()) << caller.dump();
    // Without a name, this expectation's failure message does not include the caller's output.
    EXPECT_FALSE(caller.has("CONVERSATION bob"));
    if (callee) {
      ASSERT_TRUE(callee->finish()) << callee->dump();
      for (const char* line : c.calleeLines) EXPECT_TRUE(callee->has(line)) << line << ": " << callee->dump();
    }
  }
}

TEST_F(CallIntegrationTest, ResumedCallAnswersTheOfferAfterRegistering) {
  // Bob's other device sees the call ring; the accepted call is then resumed by a fresh start.
  auto device = online(bob);
  Side caller(port(), alice, QStringLiteral("call-wait"), QStringLiteral("bob"));
  auto incoming = device->waitFor("incoming-call", std::chrono::seconds(15));
  ASSERT_TRUE(incoming.has_value()) << caller.dump();
  const QString session = QString::fromStdString((*incoming)["sessionId"].get<std::string>());

  // Started after the ring was seen, so the driver resumes a call that is already on the server
  // rather than waiting for a new one.
  Side resumed(port(), bob, QStringLiteral("resume"), QStringLiteral("alice"), session);
  ASSERT_TRUE(resumed.finish()) << resumed.dump();
  ASSERT_TRUE(caller.finish()) << caller.dump();

  // A resumed call reports ROOT lines for its conversation and home instead of the CONVERSATION
  // and HOME lines seen in the first test.
  for (const char* line : {"ROOT conversation alice", "CHANNEL_OPEN", "WORD hello-from-alice", "ROOT home"}) {
    EXPECT_TRUE(resumed.has(line)) << line << ": " << resumed.dump();
  }
  for (const char* line : {"CONVERSATION bob", "CHANNEL_OPEN", "WORD hello-from-bob", "CONVERSATION_CLOSED",
                           "HISTORY bob answered"}) {
    EXPECT_TRUE(caller.has(line)) << line << ": " << caller.dump();
  }
}

}  // namespace
}  // namespace tavrello::server::test

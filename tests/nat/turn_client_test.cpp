// The client's TURN set-up on virtual time: credentials from the backend, kept per user for half
// their life, never waited for long; and the peer session that hands them to the engine.
#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/turn_credentials.h"
#include "core/services/webrtc_service.h"
#include "core/util/async.h"
#include "core/util/env_file.h"
#include "fake_peer_connection.h"
#include "log_capture.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace tavrello {
namespace {

using testing::FakePeerConnectionFactory;
using testing::LogCapture;
using testing::VirtualClock;

// The same credential the backend route test computes; tests check that it never appears in a log
// line.
constexpr char kCredential[] = "2cne5ObA/1oP56h3KFrFXnsMtlV=";

// Builds a backend answer: the username is an expiry prefix, a colon and the user; then the fixed
// credential, a ttl in seconds defaulting to 3600 and one TURN URL.
ordered_json answer(const char* user, qint64 ttl = 3600) {
  return {{"username", std::string("1780000000:") + user}, {"credential", kCredential}, {"ttl", ttl},
          {"urls", ordered_json::array({"turn:203.0.113.1:3478"})}};
}

// A backend whose answers the test gives, one pending fetch at a time.
struct Backend {
  // Counts every call to the fetch coroutine, refused ones included.
  int fetches = 0;
  std::optional<ordered_json> reply;  // answer at once with this
  std::optional<std::string> refusal;  // or fail with this
  // The fetch checks refusal first, then reply, and waits on pending only when neither is set.
  Completion<ordered_json> pending;    // or leave the fetch waiting for this

  // The returned coroutine captures this, so the Backend must outlive every TurnCredentials using
  // it; the fixture keeps it as a member for that reason.
  TurnCredentials::Fetch fetch() {
    return [this]() -> QCoro::Task<ordered_json> {
      ++fetches;
      // Thrown inside the coroutine, so the error reaches whoever awaits the task.
      if (refusal) throw ApiError(*refusal);
      if (reply) {
        ordered_json copy = *reply;  // co_return of a member would move it away
        co_return copy;
      }
      // Completing backend.pending later resolves this wait, which the silent-backend test relies
      // on.
      const Completion<ordered_json> waiting = pending;
      co_return co_await waiting;
    };
  }
};

class TurnCredentialsTest : public ::testing::Test {
 protected:
  // The user lookup returns the fixture's user at each call, so changing user between calls
  // changes whose credentials are wanted.
  TurnCredentials make() {
    return TurnCredentials(
        config, backend.fetch(),
        [this]() -> QCoro::Task<std::optional<QString>> {
          std::optional<QString> copy = user;
          co_return copy;
        },
        clock);
  }

  VirtualClock clock;
  LogCapture logs;
  EnvFile env;
  ConfigService config{env};
  Backend backend;
  std::optional<QString> user = QStringLiteral("alice");
};

TEST_F(TurnCredentialsTest, EveryTurnAddressGetsTheUsersCredentialsKeptForHalfTheirLife) {
  // Two comma-separated URLs with a space after the comma; both come back trimmed, and each
  // carries the same user credential.
  env.loadFromText(QStringLiteral("TURN_URL=turn:203.0.113.1:3478?transport=udp, turn:203.0.113.1:3478?transport=tcp\n"));
  backend.reply = answer("alice");
  TurnCredentials turn = make();

  // clock.run drives the task to completion on virtual time.
  const auto servers = clock.run(turn.current());
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].url, QStringLiteral("turn:203.0.113.1:3478?transport=udp"));
  EXPECT_EQ(servers[1].url, QStringLiteral("turn:203.0.113.1:3478?transport=tcp"));
  for (const auto& server : servers) {
    EXPECT_EQ(server.username, QStringLiteral("1780000000:alice"));
    EXPECT_EQ(server.credential, QLatin1String(kCredential));
  }
  EXPECT_EQ(backend.fetches, 1);

  // Reused until half of the hour has passed, then fetched afresh.
  clock.advance(29min);
  clock.run(turn.current());
  EXPECT_EQ(backend.fetches, 1);
  clock.advance(2min);
  clock.run(turn.current());
  EXPECT_EQ(backend.fetches, 2);

  // Another user never gets the previous user's credentials.
  user = QStringLiteral("bob");
  backend.reply = answer("bob");
  EXPECT_EQ(clock.run(turn.current()).at(0).username, QStringLiteral("1780000000:bob"));
  EXPECT_EQ(backend.fetches, 3);

  // No captured log line may contain the credential.
  for (const auto& line : logs.lines()) EXPECT_FALSE(line.contains(QLatin1String(kCredential))) << line.toStdString();
}

TEST_F(TurnCredentialsTest, NoTurnAddressMeansNoTurnAndNoRequest) {
  backend.reply = answer("alice");
  // An empty file, an empty value, only spaces, or only a comma among spaces all mean no TURN
  // address, and the backend is never asked.
  for (const char* text : {"", "TURN_URL=\n", "TURN_URL=  \n", "TURN_URL= , \n"}) {
    // Cleared first, so each text is read on its own.
    env.clear();
    env.loadFromText(QString::fromUtf8(text));
    TurnCredentials turn = make();
    EXPECT_TRUE(clock.run(turn.current()).empty()) << text;
  }
  EXPECT_EQ(backend.fetches, 0);
}

TEST_F(TurnCredentialsTest, RefusedOrMalformedAnswersLeaveTheCallWithoutRelay) {
  env.loadFromText(QStringLiteral("TURN_URL=turn:203.0.113.1:3478\n"));
  struct Case {
    const char* name;
    std::optional<std::string> refusal;
    ordered_json reply;
  };
  // Each malformed answer differs from a good one in one field: the credential removed, a zero
  // ttl, or the ttl given as a string instead of a number.
  ordered_json noCredential = answer("alice");
  noCredential.erase("credential");
  ordered_json zeroTtl = answer("alice", 0);
  ordered_json textTtl = answer("alice");
  textTtl["ttl"] = "3600";
  const Case cases[] = {
      {"refused", std::string("TURN is not offered by this server"), {}},
      {"no credential", std::nullopt, noCredential},
      {"zero ttl", std::nullopt, zeroTtl},
      {"ttl as text", std::nullopt, textTtl},
  };
  for (const auto& c : cases) {
    logs.clear();
    // Refusal wins inside Backend::fetch, so the refused case's empty reply is unused; the later
    // cases set refusal back to nullopt.
    backend.refusal = c.refusal;
    backend.reply = c.reply;
    TurnCredentials turn = make();
    // Each failure yields an empty server list and a log line starting with the fixed prefix.
    EXPECT_TRUE(clock.run(turn.current()).empty()) << c.name;
    EXPECT_TRUE(logs.containsPrefix(QStringLiteral("TURN credentials unavailable: "))) << c.name;
  }
}

TEST_F(TurnCredentialsTest, ASilentBackendDelaysTheCallByTheLimitOnlyAndALateAnswerServesTheNextCall) {
  env.loadFromText(QStringLiteral("TURN_URL=turn:203.0.113.1:3478\n"));
  // Neither reply nor refusal is set, so the fetch waits on pending.
  TurnCredentials turn = make();
  const QDateTime start = clock.now();
  EXPECT_TRUE(clock.run(turn.current()).empty());
  // current() gives up after exactly kFetchLimit of virtual time and returns no servers.
  EXPECT_EQ(start.msecsTo(clock.now()), TurnCredentials::kFetchLimit.count());
  EXPECT_TRUE(logs.contains(QStringLiteral("TURN credentials unavailable: no answer from the backend")));

  // The late answer completes the fetch already under way; the next current() uses it without a
  // second fetch, so fetches stays at 1.
  backend.pending.complete(answer("alice"));
  const auto servers = clock.run(turn.current());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].credential, QLatin1String(kCredential));
  EXPECT_EQ(backend.fetches, 1);
}

// ---- the peer session ----

class TurnPeerSessionTest : public ::testing::Test {
 protected:
  // The TURN server source waits on relays, so each test decides when credentials arrive;
  // signaling sends are dropped and its coroutine returns at once.
  TurnPeerSessionTest() {
    WebRTCServiceOptions options;
    options.stunServer = QStringLiteral("stun:203.0.113.1:3478");
    options.turnServers = [this]() -> QCoro::Task<std::vector<IceServer>> {
      const Completion<std::vector<IceServer>> waiting = relays;
      co_return co_await waiting;
    };
    service = std::make_unique<WebRTCService>(
        factory, WebRTCService::Signaling{[](const ordered_json&) {}, []() -> QCoro::Task<void> { co_return; }},
        options, clock);
  }

  VirtualClock clock;
  LogCapture logs;
  FakePeerConnectionFactory factory;
  Completion<std::vector<IceServer>> relays;
  std::unique_ptr<WebRTCService> service;
};

TEST_F(TurnPeerSessionTest, TheEngineGetsStunAndTurnWithCredentialsAndEarlyCandidatesWait) {
  testing::TaskOutcome<void> setUp;
  // start begins initializePeerConnection without running it to the end; running keeps the task
  // alive while the test goes on.
  auto running = setUp.start(service->initializePeerConnection(QStringLiteral("1"), QStringLiteral("alice"), false));
  EXPECT_FALSE(setUp.done);
  // No peer connection is created while the TURN servers are still awaited.
  EXPECT_EQ(factory.last(), nullptr);

  // The caller's candidates may come while the credentials are on their way: they wait.
  const QString line = QStringLiteral("candidate:1 1 udp 1686052607 203.0.113.11 40000 typ srflx raddr 192.0.2.10 rport 40000");
  // A candidate added before any connection exists must be held, so no error is logged.
  clock.run(service->addIceCandidate({{"candidate", line.toStdString()}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}));
  EXPECT_FALSE(logs.containsPrefix(QStringLiteral("Error adding ICE candidate")));

  relays.complete({IceServer{QStringLiteral("turn:203.0.113.1:3478?transport=udp"), QStringLiteral("1780000000:bob"),
                             QLatin1String(kCredential)}});
  // Advances virtual time until set-up finishes; take() rethrows any error it ended with.
  clock.advanceUntil([&] { return setUp.done; });
  setUp.take();
  auto connection = factory.last();
  ASSERT_NE(connection, nullptr);
  // STUN comes first with an empty credential, then the one relay with its username and
  // credential.
  ASSERT_EQ(connection->config.iceServers.size(), 2u);
  EXPECT_EQ(connection->config.iceServers[0].url, QStringLiteral("stun:203.0.113.1:3478"));
  EXPECT_TRUE(connection->config.iceServers[0].credential.isEmpty());
  EXPECT_EQ(connection->config.iceServers[1].username, QStringLiteral("1780000000:bob"));
  EXPECT_EQ(connection->config.iceServers[1].credential, QLatin1String(kCredential));
  EXPECT_FALSE(connection->config.allowLoopback);

  // Setting the remote offer is when the held candidate reaches the connection, exactly once.
  clock.run(service->setRemoteDescription(connection->offerSdp, QStringLiteral("offer")));
  ASSERT_EQ(connection->addedCandidates.size(), 1u);
  EXPECT_EQ(connection->addedCandidates[0].candidate, line);

  // The log lists server URLs only, never the credential.
  EXPECT_TRUE(logs.contains(
      QStringLiteral("ICE servers: stun:203.0.113.1:3478, turn:203.0.113.1:3478?transport=udp")));
  for (const auto& entry : logs.lines()) EXPECT_FALSE(entry.contains(QLatin1String(kCredential))) << entry.toStdString();
}

TEST_F(TurnPeerSessionTest, AHangUpWhileWaitingForCredentialsLeavesNoConnection) {
  testing::TaskOutcome<void> setUp;
  auto running = setUp.start(service->initializePeerConnection(QStringLiteral("1"), QStringLiteral("alice"), true));
  // close() runs to completion before the credentials arrive; the empty relays answer then lets
  // the suspended set-up resume.
  clock.run(service->close());
  relays.complete({});
  clock.advanceUntil([&] { return setUp.done; });
  // The resumed set-up fails with PeerConnectionError, and no connection is ever created.
  EXPECT_THROW(setUp.take(), PeerConnectionError);
  EXPECT_EQ(factory.last(), nullptr);
  EXPECT_FALSE(service->hasPeerConnection());
}

}  // namespace
}  // namespace tavrello

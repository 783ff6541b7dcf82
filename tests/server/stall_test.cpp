// A node whose database stalls for seconds while avatars are uploaded in a loop: the calls in
// progress are relayed as before, requests that need the database fail within their bound, and
// nothing is lost once it answers again. Real program, real PostgreSQL; every wait is bounded.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "pg_cluster.h"
#include "server_fixture.h"
#include "server_process.h"
#include "testkit/loopback_client.h"

namespace tavrello::server::test {
namespace {

using Steady = std::chrono::steady_clock;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::unique_ptr<WsClient> online(std::uint16_t port, const std::string& name, const std::string& token) {
  auto ws = std::make_unique<WsClient>(port);
  ws->send(Json{{"type", "register"}, {"username", name}, {"token", token}});
  EXPECT_TRUE(ws->waitFor("registered", 5s)) << name;
  return ws;
}

Json historyOf(std::uint16_t port, const std::string& token) {
  auto r = testkit::httpRequest(port, "GET", "/api/call-history/history", {}, token, 10s);
  Json j = r.json();
  return r.status == 200 && j.is_object() ? j["data"]["history"] : Json::array();
}

TEST(Stall, CallsInProgressAreRelayedThroughADatabaseStallAndAvatarUploads) {
  std::string why;
  auto* cluster = PgCluster::shared(&why);
  if (!cluster) GTEST_SKIP() << why;
  const std::string uri = cluster->createDatabase();
  ScratchDir dir("stall");
  ServerProcess server({"--listen", "127.0.0.1:0", "--data-dir", dir.path().string(), "--mail", "log"},
                       {"TAVRELLO_DATABASE=" + uri});
  const auto port = server.port();
  std::map<std::string, std::string> token;
  for (const char* name : {"alice", "bob_b", "carol", "dan"}) token[name] = server.createAccount(name);

  // alice and bob_b talk; carol rings dan.
  auto alice = online(port, "alice", token["alice"]);
  auto bob = online(port, "bob_b", token["bob_b"]);
  alice->send(Json{{"type", "call"}, {"sessionId", "talk"}, {"recipientUsername", "bob_b"}});
  ASSERT_TRUE(bob->waitFor("incoming-call", 5s));
  bob->send(Json{{"type", "accept-call"}, {"sessionId", "talk"}});
  ASSERT_TRUE(alice->waitFor("call-accepted", 5s));
  alice->send(Json{{"type", "call-established"}, {"sessionId", "talk"}});
  ASSERT_TRUE(bob->waitFor("call-established", 5s));
  auto carol = online(port, "carol", token["carol"]);
  auto dan = online(port, "dan", token["dan"]);
  carol->send(Json{{"type", "call"}, {"sessionId", "ring"}, {"recipientUsername", "dan"}});
  ASSERT_TRUE(dan->waitFor("incoming-call", 5s));

  std::atomic<bool> stop{false};
  std::vector<double> rtts;
  int lost = 0;
  std::thread relay([&] {
    for (int seq = 0; !stop && seq < 100000; ++seq) {
      const std::string tag = std::to_string(seq);
      const auto sent = Steady::now();
      alice->send(Json{{"type", "ice-candidate"}, {"sessionId", "talk"}, {"candidate", {{"candidate", tag}}}});
      auto there = bob->waitFor("ice-candidate", 2s);
      if (!there || (*there)["candidate"]["candidate"] != tag) {
        ++lost;
        break;
      }
      bob->send(Json{{"type", "ice-candidate"}, {"sessionId", "talk"}, {"candidate", {{"candidate", tag}}}});
      auto back = alice->waitFor("ice-candidate", 2s);
      if (!back || (*back)["candidate"]["candidate"] != tag) {
        ++lost;
        break;
      }
      rtts.push_back(ms(Steady::now() - sent));
      std::this_thread::sleep_for(25ms);  // within the per-connection message rate
    }
  });
  const std::string picture = jpegBase64(2048, 2048);
  std::mutex uploadsMutex;
  std::vector<std::pair<int, double>> uploads;  // status, ms
  std::thread uploader([&] {
    for (int i = 0; !stop && i < 10000; ++i) {
      const auto start = Steady::now();
      auto r = testkit::httpRequest(port, "POST", "/api/users/update", Json{{"avatar", picture}}.dump(), token["dan"], 10s);
      std::lock_guard lock(uploadsMutex);
      uploads.emplace_back(r.status, ms(Steady::now() - start));
    }
  });
  std::this_thread::sleep_for(2s);

  // The stall: one transaction holds every table the node reads or writes, for five seconds.
  PGconn* holder = PQconnectdb(uri.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  PQclear(PQexec(holder, "BEGIN"));
  PGresult* locked = PQexec(holder, "LOCK TABLE users, tokens, codes, history, pushes IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
  PQclear(locked);
  const auto stallStart = Steady::now();
  carol->send(Json{{"type", "cancel-call"}, {"sessionId", "ring"}});  // its history entries wait for the store
  const auto asked = Steady::now();
  auto during = testkit::httpRequest(port, "GET", "/api/call-history/history", {}, token["alice"], 10s);
  const double answeredIn = ms(Steady::now() - asked);
  std::this_thread::sleep_until(stallStart + 5s);
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  std::this_thread::sleep_for(3s);
  stop = true;
  relay.join();
  uploader.join();

  EXPECT_EQ(lost, 0) << "a relayed message was lost";
  ASSERT_GT(rtts.size(), 100u);
  std::sort(rtts.begin(), rtts.end());
  const double p99 = rtts[rtts.size() * 99 / 100];
  // The figures of the run, for the record of a sitting; the bounds below are what is checked.
  std::printf("stall: %zu round trips, p50 %.2f ms, p99 %.2f ms, max %.2f ms; %zu uploads; history asked during "
              "the stall answered %d in %.0f ms\n",
              rtts.size(), rtts[rtts.size() / 2], p99, rtts.back(), uploads.size(), during.status, answeredIn);
  EXPECT_LT(p99, 20.0) << rtts.size() << " round trips, p50 " << rtts[rtts.size() / 2] << " ms, max " << rtts.back()
                       << " ms";
  EXPECT_EQ(during.status, 500) << during.body;
  EXPECT_LT(answeredIn, 5000.0) << "a request needing the stalled database is answered within the store's bound";
  {
    std::lock_guard lock(uploadsMutex);
    ASSERT_FALSE(uploads.empty());
    for (const auto& [status, took] : uploads) EXPECT_LT(took, 6000.0) << status;
    EXPECT_EQ(uploads.back().first, 200) << "uploads work again";
  }

  // Nothing was lost: the missed call cancelled during the stall reaches both histories.
  bool written = false;
  for (int i = 0; i < 60 && !written; ++i) {
    auto h = historyOf(port, token["carol"]);
    written = h.size() == 1 && h[0]["username"] == "dan" && h[0]["wasAnswered"] == false;
    if (!written) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(written) << server.output().substr(server.output().size() > 3000 ? server.output().size() - 3000 : 0);
  EXPECT_EQ(historyOf(port, token["dan"]).size(), 1u);
  EXPECT_EQ(historyOf(port, token["alice"]).size(), 1u) << "the call in progress was recorded when answered";
}

// A client that reads its history as soon as a call has ended finds the call there: the read is
// queued behind the entries the hub queued for that user, even while the store is slow to write
// them. The history table is locked against writes only, so a read that did not wait would answer
// at once, without the entry.
TEST(Stall, AHistoryReadRightAfterTheCallEndsWaitsForTheCallsEntry) {
  std::string why;
  auto* cluster = PgCluster::shared(&why);
  if (!cluster) GTEST_SKIP() << why;
  const std::string uri = cluster->createDatabase();
  ScratchDir dir("history-order");
  ServerProcess server({"--listen", "127.0.0.1:0", "--data-dir", dir.path().string(), "--mail", "log"},
                       {"TAVRELLO_DATABASE=" + uri});
  const auto port = server.port();
  std::map<std::string, std::string> token;
  for (const char* name : {"carol", "dan"}) token[name] = server.createAccount(name);
  auto carol = online(port, "carol", token["carol"]);
  auto dan = online(port, "dan", token["dan"]);
  carol->send(Json{{"type", "call"}, {"sessionId", "ring"}, {"recipientUsername", "dan"}});
  ASSERT_TRUE(dan->waitFor("incoming-call", 5s));

  PGconn* holder = PQconnectdb(uri.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  PQclear(PQexec(holder, "BEGIN"));
  PGresult* locked = PQexec(holder, "LOCK TABLE history IN SHARE MODE");  // reads go on, writes wait
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
  PQclear(locked);

  carol->send(Json{{"type", "cancel-call"}, {"sessionId", "ring"}});
  ASSERT_TRUE(dan->waitFor("call-canceled", 5s));
  auto read = std::async(std::launch::async, [&] { return historyOf(port, token["dan"]); });
  const bool waited = read.wait_for(500ms) == std::future_status::timeout;
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  const Json history = read.get();

  EXPECT_TRUE(waited) << "the read did not wait for the entry being written";
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["username"], "carol");
  EXPECT_EQ(history[0]["wasAnswered"], false);
}

}  // namespace
}  // namespace tavrello::server::test

// One suite, run against every store engine: the server must not be able to tell them apart.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <signal.h>
#include <sqlite3.h>

#include "pg_cluster.h"
#include "core/options.h"
#include "store/pg_store.h"
#include "store/sqlite_store.h"
#include "store/store.h"
#include "store/tokens.h"
#include "util/crypto.h"

namespace tavrello::server::test {
namespace {

// Opens a SqliteStore in a temporary directory named with 6 random bytes in hex. open() can be
// called again to reopen the same file, and the destructor removes the directory while ignoring
// errors.
struct SqliteEngine {
  static constexpr const char* kName = "sqlite";
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tavrello-store-" + crypto::toHex(crypto::randomBytes(6)));
  std::unique_ptr<Store> open() {
    std::filesystem::create_directories(dir);
    return std::make_unique<SqliteStore>(dir / "tavrello.db");
  }
  ~SqliteEngine() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Creates its database on the first open and keeps the URI, so a later open sees the same data. It
// throws runtime_error when no cluster is available.
struct PostgresEngine {
  static constexpr const char* kName = "postgres";
  std::string uri;
  std::unique_ptr<Store> open() {
    if (uri.empty()) {
      std::string why;
      auto* cluster = PgCluster::shared(&why);
      if (!cluster) throw std::runtime_error(why);
      uri = cluster->createDatabase();
    }
    // The last field is the time-out in milliseconds, going by the 1000 that a later test calls "1
    // s".
    return std::make_unique<PgStore>(PgStore::Options{uri, 4, 3000});
  }
};

template <class Engine>
class StoreTest : public ::testing::Test {
 protected:
  // If the store cannot open, the postgres engine is skipped when initdb is missing. Any other
  // runtime_error fails the test.
  void SetUp() override {
    try {
      store = engine.open();
    } catch (const std::runtime_error& e) {
      if (std::string_view(Engine::kName) == "postgres" && !std::filesystem::exists(TAVRELLO_PG_BIN "/initdb")) {
        GTEST_SKIP() << e.what();
      }
      FAIL() << e.what();
    }
  }

  std::int64_t user(const std::string& name, bool confirmed = true, std::int64_t createdAt = 1000,
                    const std::string& avatar = "") {
    auto id = store->createUser(name, name + "@example.com", avatar, createdAt);
    EXPECT_TRUE(id.has_value()) << name;
    if (confirmed) store->confirmUser(*id);
    return *id;
  }

  Engine engine;
  std::unique_ptr<Store> store;
};

// Names each instantiation after its engine, so results read as sqlite or postgres.
struct EngineNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
using Engines = ::testing::Types<SqliteEngine, PostgresEngine>;
TYPED_TEST_SUITE(StoreTest, Engines, EngineNames);

TYPED_TEST(StoreTest, AccountsAreFoundIgnoringCaseAndNamesAreUniqueIgnoringCase) {
  auto& s = *this->store;
  auto alice = s.createUser("Alice", "alice@example.com", "/uploads/avatars/a.png", 1234);
  ASSERT_TRUE(alice);
  // Both "ALICE" and "alice" clash with "Alice", because names are unique ignoring case.
  EXPECT_FALSE(s.createUser("ALICE", "other@example.com", "", 1235)) << "same name, other case";
  EXPECT_FALSE(s.createUser("alice", "other@example.com", "", 1235));

  for (const char* spelling : {"Alice", "alice", "aLiCe"}) {
    auto u = s.userByName(spelling);
    ASSERT_TRUE(u) << spelling;
    EXPECT_EQ(u->id, *alice);
    EXPECT_EQ(u->username, "Alice") << "the stored spelling is kept";
    EXPECT_EQ(u->email, "alice@example.com");
    EXPECT_EQ(u->avatar, "/uploads/avatars/a.png");
    EXPECT_FALSE(u->confirmed);
    EXPECT_EQ(u->createdAt, 1234);
  }
  EXPECT_FALSE(s.userByName("alic"));
  // A pattern-matching lookup would let "%" match "alice". Here it must find nothing.
  EXPECT_FALSE(s.userByName("alice%")) << "no pattern matching";
  EXPECT_FALSE(s.userById(*alice + 1000));

  s.confirmUser(*alice);
  // Setting an empty avatar clears it.
  s.setAvatar(*alice, "");
  auto u = s.userById(*alice);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->confirmed);
  EXPECT_EQ(u->avatar, "");

  // Text that would break naive SQL is only ever data.
  auto odd = s.createUser("o'brien", "x'); DROP TABLE users; --@example.com", "", 1);
  ASSERT_TRUE(odd);
  EXPECT_EQ(s.userById(*odd)->email, "x'); DROP TABLE users; --@example.com");
  EXPECT_TRUE(s.userByName("Alice"));
}

TYPED_TEST(StoreTest, CodesAreReplacedCountedAndDeleted) {
  auto& s = *this->store;
  auto id = this->user("bob");
  EXPECT_FALSE(s.code(id));
  s.putCode(id, "h1", 5000, 5, 100);
  // A user holds at most one code: the second put replaces the first, so only h2's values remain.
  s.putCode(id, "h2", 6000, 3, 200);
  auto row = s.code(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->hash, "h2");
  EXPECT_EQ(row->expiresAt, 6000);
  EXPECT_EQ(row->triesLeft, 3);
  EXPECT_EQ(row->sentAt, 200);
  s.setCodeTries(id, 0);
  EXPECT_EQ(s.code(id)->triesLeft, 0);
  s.deleteCode(id);
  EXPECT_FALSE(s.code(id));
}

TYPED_TEST(StoreTest, TokensAreLookedUpByHashAndAHashIsNeverIssuedTwice) {
  auto& s = *this->store;
  auto id = this->user("carol");
  s.putToken("hash-1", id, "device-1", 10);
  s.putToken("hash-2", id, "device-2", 11);
  auto t = s.token("hash-1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->userId, id);
  EXPECT_EQ(t->deviceUuid, "device-1");
  // A duplicate hash throws StoreError and leaves the existing row unchanged.
  EXPECT_THROW(s.putToken("hash-1", id, "device-3", 12), StoreError);
  EXPECT_EQ(s.token("hash-1")->deviceUuid, "device-1") << "a refused insert changes nothing";
  s.deleteToken("hash-1");
  EXPECT_FALSE(s.token("hash-1"));
  EXPECT_TRUE(s.token("hash-2"));
  // An empty hash matches nothing.
  EXPECT_FALSE(s.token(""));
}

// A token's last use slides its end; the unused ones are found and removed by that time.
TYPED_TEST(StoreTest, TokensKeepTheirLastUseAndTheUnusedOnesGo) {
  auto& s = *this->store;
  auto id = this->user("cora");
  s.putToken("fresh", id, "d1", 100);
  s.putToken("stale", id, "d2", 100);
  EXPECT_EQ(s.token("fresh")->lastUsedAt, 100) << "issued counts as used";
  s.touchToken("fresh", 900);
  EXPECT_EQ(s.token("fresh")->lastUsedAt, 900);
  // Worked example: with the cut-off at 500 and now at 1000, "stale" (last used at 100) is removed
  // and returned, while "fresh" (900) stays. Running it again finds nothing.
  EXPECT_EQ(s.deleteTokensUnusedSince(500, 1000), std::vector<std::string>{"stale"});
  EXPECT_FALSE(s.token("stale"));
  EXPECT_TRUE(s.token("fresh"));
  EXPECT_TRUE(s.deleteTokensUnusedSince(500, 1000).empty());
}

// An id once given is never given again: what is keyed by it (limits, links) cannot pass to a
// later account.
TYPED_TEST(StoreTest, AnIdIsNeverHandedOutTwice) {
  auto& s = *this->store;
  this->user("first");
  auto newest = this->user("newest");
  s.deleteUser(newest);
  auto next = this->user("next");
  // The newest id was deleted, yet the next account gets a larger id, and this holds again after a
  // second delete.
  EXPECT_GT(next, newest);
  s.deleteUser(next);
  EXPECT_GT(this->user("after"), next);
}

TYPED_TEST(StoreTest, HistoryKeepsOneRowPerPeerIgnoringCaseNewestFirst) {
  auto& s = *this->store;
  auto me = this->user("dave");
  auto other = this->user("erin");
  this->user("Zed", true, 1000, "/uploads/avatars/z.png");

  // Worked example: "zed" at 100 unanswered is replaced by "ZED" at 200 answered, leaving one row.
  // "amy" and "frank" tie at 300, so name order puts amy first. The result is amy, frank, ZED.
  s.recordCall(me, "zed", 100, false);
  s.recordCall(me, "frank", 300, true);
  s.recordCall(me, "ZED", 200, true);  // same peer: replaces, newest spelling kept
  s.recordCall(me, "amy", 300, false);  // same time as frank: ordered by name
  s.recordCall(other, "zed", 50, true);

  auto rows = s.history(me, 50, 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].username, "amy");
  EXPECT_EQ(rows[1].username, "frank");
  EXPECT_TRUE(rows[1].wasAnswered);
  EXPECT_EQ(rows[2].username, "ZED");
  EXPECT_EQ(rows[2].lastCallTime, 200);
  EXPECT_TRUE(rows[2].wasAnswered);
  // The avatar comes from the Zed account, matched to the "ZED" row ignoring case.
  EXPECT_EQ(rows[2].avatar, "/uploads/avatars/z.png") << "the peer's account is matched ignoring case";
  EXPECT_EQ(rows[0].avatar, "") << "no account, no avatar";

  struct Page {
    int limit, offset;
    std::vector<std::string> names;
  };
  // Paging: limit 1 offset 0 gives amy; limit 2 offset 1 gives frank and ZED; offset 3 is past the
  // end and gives nothing.
  for (const Page& p : {Page{1, 0, {"amy"}}, Page{2, 1, {"frank", "ZED"}}, Page{5, 3, {}}}) {
    std::vector<std::string> names;
    for (auto& r : s.history(me, p.limit, p.offset)) names.push_back(r.username);
    EXPECT_EQ(names, p.names) << "limit " << p.limit << " offset " << p.offset;
  }

  s.clearHistory(me);
  EXPECT_TRUE(s.history(me, 50, 0).empty());
  EXPECT_EQ(s.history(other, 50, 0).size(), 1u) << "only the caller's history is cleared";
}

TYPED_TEST(StoreTest, PushesAreHandedOutOnceInOrder) {
  auto& s = *this->store;
  auto a = this->user("gina");
  auto b = this->user("hank");
  // Pushes are taken per recipient in the order they were queued. Taking them removes them, and
  // non-ASCII text must come back intact.
  s.queuePush(a, R"({"n":1})", 1);
  s.queuePush(b, R"({"n":"b"})", 2);
  s.queuePush(a, R"({"n":2})", 3);
  s.queuePush(a, R"({"n":3,"text":"ünïcødé 👋"})", 4);
  auto got = s.takePushes(a);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, R"({"n":1})");
  EXPECT_EQ(got[1].message, R"({"n":2})");
  EXPECT_EQ(got[2].message, R"({"n":3,"text":"ünïcødé 👋"})");
  EXPECT_TRUE(s.takePushes(a).empty());
  EXPECT_EQ(s.takePushes(b).size(), 1u);
}

TYPED_TEST(StoreTest, DeletingAUserTakesEverythingOfItsOwn) {
  auto& s = *this->store;
  auto gone = this->user("ivan", true, 1000, "/uploads/avatars/i.png");
  auto kept = this->user("jane");
  s.putCode(gone, "h", 1, 1, 1);
  s.putToken("tok-gone", gone, "d", 1);
  s.putToken("tok-kept", kept, "d", 1);
  s.recordCall(gone, "jane", 1, true);
  s.recordCall(kept, "ivan", 1, true);
  s.queuePush(gone, "{}", 1);
  s.addContactMessage(gone, "hello", 1);
  s.addLogLine(gone, "INFO", "line", 1, 10);

  // Deleting a user returns its avatar path, or "" when there is no such user. Its code, tokens,
  // history and pushes go with it.
  EXPECT_EQ(s.deleteUser(gone), "/uploads/avatars/i.png");
  EXPECT_FALSE(s.userById(gone));
  EXPECT_FALSE(s.code(gone));
  EXPECT_FALSE(s.token("tok-gone"));
  EXPECT_TRUE(s.history(gone, 50, 0).empty());
  EXPECT_TRUE(s.takePushes(gone).empty());
  EXPECT_TRUE(s.token("tok-kept"));
  // jane's row naming ivan remains, because history rows belong to their owner, not to the peer.
  EXPECT_EQ(s.history(kept, 50, 0).size(), 1u) << "others keep their record of the call";
  EXPECT_EQ(s.deleteUser(gone), "") << "deleting twice is harmless";

  // The name is free again.
  EXPECT_TRUE(s.createUser("IVAN", "i@example.com", "", 2));
}

TYPED_TEST(StoreTest, ReleasingUnconfirmedAccountsSparesConfirmedAndRecentOnes) {
  auto& s = *this->store;
  this->user("old_a", false, 100, "/uploads/avatars/oa.png");
  this->user("old_b", false, 200);
  auto oldConfirmed = this->user("old_c", true, 100);
  auto recent = this->user("new_a", false, 5000);
  // The cut-off is 1000. old_a (100) and old_b (200) are unconfirmed and older, so both go; only
  // old_a's non-empty avatar is returned. old_c is confirmed and new_a (5000) is newer, so both
  // stay.
  auto avatars = s.releaseUnconfirmed(1000);
  EXPECT_EQ(avatars, std::vector<std::string>{"/uploads/avatars/oa.png"});
  EXPECT_FALSE(s.userByName("old_a"));
  EXPECT_FALSE(s.userByName("old_b"));
  EXPECT_TRUE(s.userById(oldConfirmed));
  EXPECT_TRUE(s.userById(recent));
  EXPECT_TRUE(s.releaseUnconfirmed(1000).empty());
}

TYPED_TEST(StoreTest, FeedbackAndLogLinesAreAccepted) {
  auto& s = *this->store;
  auto id = this->user("kate");
  s.addContactMessage(id, "It's great — thanks!", 1);
  // More lines than are kept: the oldest are trimmed without error.
  for (int i = 0; i < 8; ++i) s.addLogLine(id, "INFO", "line " + std::to_string(i), i, 3);
  SUCCEED();
}

TYPED_TEST(StoreTest, DataSurvivesReopening) {
  auto id = this->user("liam", true, 1000, "/uploads/avatars/l.png");
  this->store->putToken("tok", id, "dev", 1);
  this->store->recordCall(id, "mia", 7, true);
  // The first store is closed before reopening. The engine keeps the file or URI, so the data must
  // still be there.
  this->store.reset();
  auto again = this->engine.open();  // migrating an up-to-date schema is a no-op
  auto u = again->userByName("LIAM");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->confirmed);
  EXPECT_EQ(again->token("tok")->userId, id);
  EXPECT_EQ(again->history(id, 10, 0).at(0).username, "mia");
  again->ping();
}

// Several threads at once, as several network threads (or nodes) would call it.
TYPED_TEST(StoreTest, ConcurrentCallersNeverShareARowTheyRaceFor) {
  auto& s = *this->store;
  constexpr int kThreads = 6;
  auto recipient = this->user("nora");
  for (int i = 0; i < 60; ++i) s.queuePush(recipient, std::to_string(i), i);

  std::atomic<int> created{0};
  // Each thread writes only its own slot, so no lock is needed.
  std::vector<std::vector<QueuedPush>> taken(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        // createUser returns an empty result when the name is taken, so only the winner counts.
        if (s.createUser("racer", "r@example.com", "", t)) ++created;
        for (int k = 0; k < 5; ++k) {
          auto got = s.takePushes(recipient);
          taken[t].insert(taken[t].end(), got.begin(), got.end());
        }
      } catch (const std::exception&) {
        ++errors;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(created.load(), 1) << "exactly one thread gets the name";
  std::multiset<std::string> all;
  for (auto& v : taken) {
    for (auto& p : v) all.insert(p.message);
  }
  // The multiset and the set both have 60 entries, so every push was handed out and none was
  // handed out twice.
  EXPECT_EQ(all.size(), 60u) << "every push handed out once";
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 60u);
}

// --- engine-specific ---------------------------------------------------------------------

// A database an earlier version wrote: users without AUTOINCREMENT, tokens without their last
// use. Every row survives the upgrade, and from then on no id comes back.
TEST(SqliteStore, AnEarlierDatabaseIsUpgradedWithEveryRow) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavrello-upgrade-" + crypto::toHex(crypto::randomBytes(6)));
  std::filesystem::create_directories(dir);
  const auto file = dir / "tavrello.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The old schema's users table lacks AUTOINCREMENT and its tokens table lacks the last-use
    // column. Deleting cat (id 3) cascades to cat's token and code, because foreign keys are on.
    const char* old = R"sql(
PRAGMA foreign_keys=ON;
CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE COLLATE NOCASE, email TEXT NOT NULL,
  avatar TEXT NOT NULL DEFAULT '', confirmed INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE codes (user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE, hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL, tries_left INTEGER NOT NULL, sent_at INTEGER NOT NULL);
CREATE TABLE tokens (hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_uuid TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX tokens_user ON tokens(user_id);
CREATE TABLE history (user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, peer TEXT NOT NULL COLLATE NOCASE,
  last_call_time INTEGER NOT NULL, was_answered INTEGER NOT NULL, PRIMARY KEY (user_id, peer));
CREATE TABLE pushes (id INTEGER PRIMARY KEY, recipient_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  message TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX pushes_recipient ON pushes(recipient_id);
CREATE TABLE contact_messages (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
  message TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE log_lines (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  type TEXT NOT NULL, message TEXT NOT NULL, created_at INTEGER NOT NULL);
INSERT INTO users VALUES (1, 'ann', 'ann@example.com', '/uploads/avatars/a.png', 1, 11), (2, 'ben', 'b@example.com', '', 1, 12),
  (3, 'cat', 'c@example.com', '', 0, 13);
INSERT INTO tokens VALUES ('tok-ann', 1, 'dev-a', 21), ('tok-cat', 3, 'dev-c', 23);
INSERT INTO codes VALUES (3, 'code-hash', 99, 5, 31);
INSERT INTO history VALUES (1, 'ben', 41, 1), (2, 'ann', 41, 1);
INSERT INTO pushes VALUES (7, 2, '{"type":"push"}', 51);
INSERT INTO contact_messages VALUES (1, 1, 'hello', 61);
INSERT INTO log_lines VALUES (1, 2, 'INFO', 'line', 71);
DELETE FROM users WHERE id = 3;
)sql";
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
  }
  // A token from before the upgrade must read as used within the last minute of this time, in
  // milliseconds since the epoch.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Opening a second time must find the same rows, with nothing left to migrate.
  for (int round = 0; round < 2; ++round) {  // the second opening finds nothing left to do
    SqliteStore s(file);
    auto ann = s.userByName("ann");
    ASSERT_TRUE(ann) << round;
    EXPECT_EQ(ann->id, 1);
    EXPECT_EQ(ann->avatar, "/uploads/avatars/a.png");
    EXPECT_TRUE(ann->confirmed);
    EXPECT_EQ(ann->createdAt, 11);
    EXPECT_EQ(s.userById(2)->username, "ben");
    auto token = s.token("tok-ann");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->userId, 1);
    EXPECT_EQ(token->deviceUuid, "dev-a");
    EXPECT_GE(token->lastUsedAt, now - 60'000) << "a login from before counts as used at the upgrade";
    EXPECT_FALSE(s.token("tok-cat")) << "deleted with its user before";
    EXPECT_EQ(s.history(1, 10, 0).at(0).username, "ben");
    EXPECT_EQ(s.history(2, 10, 0).at(0).username, "ann");
  }
  SqliteStore s(file);
  EXPECT_EQ(s.takePushes(2).at(0).message, R"({"type":"push"})");
  // Ids after the upgrade: past every id the table holds, and never one handed out since.
  s.deleteUser(2);
  EXPECT_TRUE(s.history(2, 10, 0).empty()) << "children still go with their user";
  auto dan = s.createUser("dan", "d@example.com", "", 100);
  ASSERT_TRUE(dan);
  // After the upgrade, new ids pass the largest id in the table, and a deleted id is not given out
  // again.
  EXPECT_GT(*dan, 2);
  s.deleteUser(*dan);
  EXPECT_GT(s.createUser("eve", "e@example.com", "", 101).value(), *dan);
  EXPECT_TRUE(s.history(1, 10, 0).size() == 1 && s.token("tok-ann")) << "the deletions touched nobody else";
  std::filesystem::remove_all(dir);
}

// A login written by a tool that knows nothing of the last-use column (a load generator's seed)
// is honoured without a write per use; the next cleanup gives it its time, and it can end.
TEST(SqliteStore, ALoginWithoutItsLastUseIsHonouredThenTimedByTheCleanup) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavrello-lastuse-" + crypto::toHex(crypto::randomBytes(6)));
  std::filesystem::create_directories(dir);
  {
    SqliteStore s(dir / "tavrello.db");
    auto id = s.createUser("ann", "a@example.com", "", 1).value();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "tavrello.db").c_str(), &db), SQLITE_OK);
    // The raw insert leaves out the last-use column, so the stored value reads as 0.
    const std::string insert = "INSERT INTO tokens (hash, user_id, device_uuid, created_at) VALUES ('seeded', " +
                               std::to_string(id) + ", 'seed', 1)";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const auto day = std::chrono::milliseconds(std::chrono::hours(24));
    // At day 100, with a one-day lifetime, the seeded token is accepted without writing a last
    // use.
    EXPECT_TRUE(liveToken(s, "seeded", 100 * day.count(), day));
    EXPECT_EQ(s.token("seeded")->lastUsedAt, 0) << "no write for it";
    // The cleanup (cut-off day 99, now day 100) does not delete the token. It stamps the token
    // with now instead.
    EXPECT_TRUE(s.deleteTokensUnusedSince(99 * day.count(), 100 * day.count()).empty());
    EXPECT_EQ(s.token("seeded")->lastUsedAt, 100 * day.count());
    // At day 101 the token has gone unused for its whole lifetime, so it is refused and removed.
    EXPECT_FALSE(liveToken(s, "seeded", 101 * day.count(), day)) << "unused for its lifetime";
    EXPECT_FALSE(s.token("seeded")) << "and forgotten";
  }
  std::filesystem::remove_all(dir);
}

TEST(PostgresStore, AnUnreachableServerFailsWithinTheTimeOut) {
  auto start = std::chrono::steady_clock::now();
  auto dir = std::filesystem::temp_directory_path() / ("tavrello-nopg-" + crypto::toHex(crypto::randomBytes(4)));
  std::filesystem::create_directories(dir);
  // The host is an empty socket directory, so the connection fails. The constructor must throw
  // StoreError within 5 s.
  EXPECT_THROW(PgStore(PgStore::Options{"postgresql://tavrello@/none?host=" + dir.string(), 2, 1000}), StoreError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::filesystem::remove_all(dir);
}

// A server that stops answering altogether (stopped, or the network gone) cannot end the
// statement itself: the store still gives up within its time-out, and carries on with a fresh
// connection once the server answers again.
TEST(PostgresStore, AServerThatStopsAnsweringFailsWithinTheTimeOut) {
  std::string why;
  auto* cluster = PgCluster::shared(&why);
  if (!cluster) GTEST_SKIP() << why;
  const std::string uri = cluster->createDatabase();
  PgStore store(PgStore::Options{uri, 1, 1000});
  store.ping();
  const auto backends = cluster->serverBackends(PgCluster::databaseOf(uri));
  ASSERT_EQ(backends.size(), 1u);
  // Stopping the only backend process means the server neither answers nor ends the statement
  // itself.
  ASSERT_EQ(::kill(backends[0], SIGSTOP), 0);
  // Resumed once the call returns, or after 6 s: a store without a bound of its own ends too.
  std::promise<void> returned;
  // The resume thread continues the backend as soon as the promise is set, or after 6 s at the
  // latest.
  std::thread resume([pid = backends[0], done = returned.get_future()] {
    done.wait_for(std::chrono::seconds(6));
    ::kill(pid, SIGCONT);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(store.userByName("anyone"), StoreError);
  const auto took = std::chrono::steady_clock::now() - start;
  // The promise is set only after the time is measured, so the backend resumes right after the
  // call gives up.
  returned.set_value();
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the time-out is 1 s";
  resume.join();
  // The stopped connection is dropped, and the next call must succeed on a new one.
  EXPECT_NO_THROW(store.ping()) << "a new connection serves the next call";
}

TEST(PostgresStore, PasswordsAreHiddenFromLogs) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The password is replaced by "***", even when it is percent-encoded. URIs without a password
  // come back unchanged.
  for (const auto& c : {Case{"postgres://u:secret@db:5432/x", "postgres://u:***@db:5432/x"},
                        Case{"postgres://u@db/x", "postgres://u@db/x"},
                        Case{"postgresql:///x?host=/run/pg", "postgresql:///x?host=/run/pg"},
                        Case{"postgres://u:p%40ss@db/x", "postgres://u:***@db/x"}}) {
    EXPECT_EQ(PgStore::redact(c.in), c.out) << c.in;
  }
}

TEST(PostgresStore, APoolBusierThanItsSizeWaitsThenServesEveryone) {
  std::string why;
  auto* cluster = PgCluster::shared(&why);
  if (!cluster) GTEST_SKIP() << why;
  // 8 threads × 20 pings share a pool of 2. Every thread must finish, so waiters are served as
  // connections free up.
  PgStore store(PgStore::Options{cluster->createDatabase(), 2, 3000});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) store.ping();
      ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace tavrello::server::test

namespace tavrello::server::test {
namespace {

TEST(StoreOptions, DatabaseAddressAndProxyFlagsAreCheckedAndPasswordsStayOffTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    const char* envDatabase;
    const char* error;  // nullptr: accepted
  };
  // A password is refused in --database, whether it is in the user part or in a query parameter.
  // The same URI is accepted from the environment.
  const Case cases[] = {
      {{}, nullptr, nullptr},
      {{"--database", "postgres://tavrello@db/tavrello"}, nullptr, nullptr},
      {{"--database=postgresql:///tavrello?host=/run/postgresql"}, nullptr, nullptr},
      {{"--database", "postgres://tavrello:hunter2@db/tavrello"}, nullptr, "password"},
      {{"--database", "postgres://tavrello@db/tavrello?password=hunter2"}, nullptr, "password"},
      {{}, "postgres://tavrello:hunter2@db/tavrello", nullptr},  // the environment is the place for it
      {{"--database", "mysql://db/tavrello"}, nullptr, "invalid --database"},
      {{"--database-pool", "0"}, nullptr, "invalid --database-pool"},
      {{"--trusted-proxy", "127.0.0.1"}, nullptr, nullptr},
      {{"--trusted-proxy", "proxy.local"}, nullptr, "invalid --trusted-proxy"},
  };
  for (const auto& c : cases) {
    // The stub answers only TAVRELLO_DATABASE, and only with the case's value.
    auto env = [&](const char* name) -> const char* {
      return std::string_view(name) == "TAVRELLO_DATABASE" ? c.envDatabase : nullptr;
    };
    auto parsed = parseOptions(c.args, env);
    std::string label = c.args.empty() ? std::string("(env)") : c.args.front();
    if (c.error) {
      auto* err = std::get_if<std::string>(&parsed);
      ASSERT_TRUE(err) << label;
      EXPECT_NE(err->find(c.error), std::string::npos) << *err;
      // The error names the problem but must not contain the password text from the case.
      EXPECT_EQ(err->find("hunter2"), std::string::npos) << "the refusal does not echo the password";
    } else {
      EXPECT_TRUE(std::holds_alternative<Config>(parsed)) << label;
    }
  }
  // The values given on the command line are applied, and the data directory keeps its default.
  auto cfg = std::get<Config>(parseOptions({"--database", "postgres://u@h/d", "--database-pool", "8"},
                                           [](const char*) -> const char* { return nullptr; }));
  EXPECT_EQ(cfg.database, "postgres://u@h/d");
  EXPECT_EQ(cfg.databasePoolSize, 8);
  EXPECT_EQ(cfg.dataDir, "data") << "the data folder default is unchanged";
}

}  // namespace
}  // namespace tavrello::server::test

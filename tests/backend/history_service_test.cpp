/*
 * Drives the call-history service through a fresh harness per case. History is seeded as raw JSON
 * text in the key-value store, changed through update, delete, clear and sync, and read back with
 * getHistory or straight from the store. Server replies are scripted on the loopback fixture, and
 * the log capture checks the messages the service writes. The conversion and merge helpers are
 * called directly to pin their rules, and the last test interleaves a held sync with local writes.
 */
#include "backend_harness.h"

#include "core/util/string_hash.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tavrello;
using namespace tavrello::testing;
using Json = nlohmann::ordered_json;

namespace {

// These are local-time instants in May 2024; utc builds the same wall clock in UTC, for the places
// where the service converts server times.
QDateTime at(int day, int hour, int minute = 0) { return QDateTime(QDate(2024, 5, day), QTime(hour, minute)); }
QDateTime utc(int day, int hour) { return QDateTime(QDate(2024, 5, day), QTime(hour, 0), Qt::UTC); }

AppContact robert(std::optional<QString> avatar = QStringLiteral("https://web.test/old.jpg")) {
  return AppContact(QStringLiteral("Robert"), QStringLiteral("bob"), 3, avatar);
}

// Serialises entries as the JSON array text the service keeps in the store, so a test can seed
// exactly what an earlier write would have left.
QString stored(const QList<CallHistoryEntry>& entries) {
  Json array = Json::array();
  for (const auto& entry : entries) array.push_back(entry.toJson());
  return QString::fromStdString(array.dump());
}

QStringList names(const QList<CallHistoryEntry>& entries) {
  QStringList list;
  for (const auto& entry : entries) list.append(entry.username);
  return list;
}

}  // namespace

// getHistory orders entries by call time, newest first, whatever the stored order. A missing value
// gives an empty list silently, while non-JSON text, a non-array or a wrongly typed field gives an
// empty list and an error log.
TEST(HistoryServiceTest, ReadingGivesNewestFirstOrEmpty) {
  const QString good = stored({CallHistoryEntry(QStringLiteral("old"), at(1, 9), true),
                               CallHistoryEntry(QStringLiteral("new"), at(3, 9), false),
                               CallHistoryEntry(QStringLiteral("mid"), at(2, 9), true, robert())});
  struct Case {
    std::optional<QString> text;
    QStringList expected;
    bool logsError;
  };
  // The last case differs from a good entry only in wasAnswered being the text "true", and that
  // alone rejects the whole stored value.
  const std::vector<Case> cases = {
      {std::nullopt, {}, false},
      {good, {QStringLiteral("new"), QStringLiteral("mid"), QStringLiteral("old")}, false},
      {QStringLiteral("not json"), {}, true},
      {QStringLiteral(R"({"username":"bob"})"), {}, true},
      {QStringLiteral(R"([{"username":"bob","lastCallTime":"2024-05-01T10:00:00.000","wasAnswered":"true","contact":null}])"), {}, true},
  };
  for (const auto& c : cases) {
    BackendHarness h;
    if (c.text) h.setStoredHistory(*c.text);
    EXPECT_EQ(names(runTask(h.history->getHistory())), c.expected) << c.text.value_or("none").toStdString();
    EXPECT_EQ(h.logs.containsPrefix(QStringLiteral("Error loading call history: ")), c.logsError);
  }
}

// Each writing path must copy an unreadable stored value to kUnreadableHistoryKey before writing
// its own result, so a bad value is never silently lost.
TEST(HistoryServiceTest, AnUnreadableStoredValueIsKeptAsideBeforeItIsOverwritten) {
  const std::vector<std::pair<const char*, std::function<QCoro::Task<void>(HistoryService&)>>> writers = {
      {"update", [](HistoryService& s) { return s.updateHistory(QStringLiteral("bob"), at(1, 9), true); }},
      {"delete", [](HistoryService& s) { return s.deleteEntry(QStringLiteral("bob")); }},
      {"sync", [](HistoryService& s) { return s.syncWithServer(); }},
  };
  for (const auto& [name, write] : writers) {
    BackendHarness h;
    h.http.enqueue(200, R"({"data":{"history":[]}})");
    h.setStoredHistory(QStringLiteral("[{broken"));
    runTask(write(*h.history));
    EXPECT_EQ(h.store->getString(QString::fromLatin1(HistoryService::kUnreadableHistoryKey)), QStringLiteral("[{broken")) << name;
    ASSERT_TRUE(h.storedHistory()) << name;
    // The new value differs from the broken text, which shows that the write really took place.
    EXPECT_NE(*h.storedHistory(), QStringLiteral("[{broken")) << name;
  }
  // A value of another type than text is kept as it was, too.
  BackendHarness h;
  // An integer under the history key cannot be read as text. Reading gives an empty list, and the
  // update moves the integer aside unchanged before storing its one entry.
  h.store->setInt(QStringLiteral("call_history"), 7);
  EXPECT_TRUE(runTask(h.history->getHistory()).isEmpty());
  runTask(h.history->updateHistory(QStringLiteral("bob"), at(1, 9), true));
  EXPECT_EQ(h.store->getInt(QString::fromLatin1(HistoryService::kUnreadableHistoryKey)), 7);
  EXPECT_EQ(runTask(h.history->getHistory()).size(), 1);
}

// An update matches names without regard to letter case, so "Bob" replaces the stored "bob", the
// count stays 2 and the entry takes the new spelling. The contact is chosen in order: a given
// contact, else the old contact, else one built from a lone picture, else none. A given picture
// replaces the chosen contact's picture.
TEST(HistoryServiceTest, UpdateRecordsTheLatestCallAndChoosesTheContact) {
  const QString storedBob = stored({CallHistoryEntry(QStringLiteral("bob"), at(1, 9), true, robert()),
                                    CallHistoryEntry(QStringLiteral("ann"), at(2, 9), true)});
  const AppContact caroline(QStringLiteral("Caroline"), QStringLiteral("carol"), 11, QStringLiteral("https://x/own.jpg"));
  struct Case {
    const char* name;
    QString before;
    QString user;
    std::optional<QString> avatar;
    std::optional<AppContact> contact;
    std::optional<AppContact> expected;
    int count;
  };
  // In "picture only" the built contact uses the user name as both name and user name and its
  // stableStringHash as colour index. A new peer adds an entry, so 2 stored entries become 3.
  const std::vector<Case> cases = {
      {"Bob replaces bob, old contact kept", storedBob, QStringLiteral("Bob"), std::nullopt, std::nullopt, robert(), 2},
      {"old contact, new picture", storedBob, QStringLiteral("Bob"), QStringLiteral("https://x/new.jpg"), std::nullopt,
       robert(QStringLiteral("https://x/new.jpg")), 2},
      {"given contact wins", storedBob, QStringLiteral("bob"), std::nullopt, caroline, caroline, 2},
      {"given contact, given picture", QString(), QStringLiteral("carol"), QStringLiteral("https://x/p.jpg"), caroline,
       caroline.copyWith(QStringLiteral("https://x/p.jpg")), 1},
      {"picture only", storedBob, QStringLiteral("dave"), QStringLiteral("https://x/d.jpg"), std::nullopt,
       AppContact(QStringLiteral("dave"), QStringLiteral("dave"), stableStringHash(QStringLiteral("dave")), QStringLiteral("https://x/d.jpg")), 3},
      {"nothing known", storedBob, QStringLiteral("dave"), std::nullopt, std::nullopt, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    BackendHarness h;
    // An empty before means no stored value at all, not an empty array.
    if (!c.before.isEmpty()) h.setStoredHistory(c.before);
    runTask(h.history->updateHistory(c.user, at(4, 12), false, c.avatar, c.contact));
    const auto entries = runTask(h.history->getHistory());
    ASSERT_EQ(entries.size(), c.count) << c.name;
    // The updated call is on day 4, later than days 1 and 2, so it comes first.
    EXPECT_EQ(entries.front(), CallHistoryEntry(c.user, at(4, 12), false, c.expected)) << c.name;
    EXPECT_TRUE(h.logs.contains(QStringLiteral("Final contact present: ") + (c.expected ? "true" : "false"))) << c.name;
  }

  BackendHarness h;
  runTask(h.history->updateHistory(QStringLiteral("dave"), at(4, 12, 30), true));
  // Pins the stored form: local time with millisecond digits and no zone, wasAnswered as a JSON
  // boolean, and a null contact.
  EXPECT_EQ(h.storedHistory(),
            QStringLiteral(R"([{"username":"dave","lastCallTime":"2024-05-04T12:30:00.000","wasAnswered":true,"contact":null}])"));
  EXPECT_TRUE(h.logs.contains(QStringLiteral("Avatar path provided: null")));
  EXPECT_TRUE(h.logs.contains(QStringLiteral("JSON string length: ") + QString::number(h.storedHistory()->size())));
}

// Deleting compares user names exactly: deleting "bob" leaves "Bob" in place, and only deleting
// "Bob" removes it. Clearing removes the key rather than storing an empty array.
TEST(HistoryServiceTest, DeleteMatchesLetterCaseAndClearRemovesEverything) {
  BackendHarness h;
  h.setStoredHistory(stored({CallHistoryEntry(QStringLiteral("Bob"), at(1, 9), true), CallHistoryEntry(QStringLiteral("ann"), at(2, 9), true)}));
  runTask(h.history->deleteEntry(QStringLiteral("bob")));
  EXPECT_EQ(names(runTask(h.history->getHistory())), (QStringList{QStringLiteral("ann"), QStringLiteral("Bob")}));
  runTask(h.history->deleteEntry(QStringLiteral("Bob")));
  EXPECT_EQ(names(runTask(h.history->getHistory())), QStringList{QStringLiteral("ann")});
  runTask(h.history->clearHistory());
  EXPECT_FALSE(h.store->contains(QStringLiteral("call_history")));
}

TEST(HistoryServiceTest, ServerEntriesConvertToLocalOnes) {
  struct Case {
    const char* json;
    bool answered;
    std::optional<QString> avatar;  // none: no contact
  };
  const std::vector<Case> cases = {
      {R"({"username":"bob","lastCallTime":"2024-05-01T12:00:00.000Z","wasAnswered":true})", true, std::nullopt},
      {R"({"username":"bob","lastCallTime":"2024-05-01T12:00:00.000Z","wasAnswered":false,"avatarPath":null})", false, std::nullopt},
      {R"({"username":"bob","lastCallTime":"2024-05-01T12:00:00.000Z","wasAnswered":1,"avatarPath":""})", true, std::nullopt},
      {R"({"username":"bob","lastCallTime":"2024-05-01T12:00:00.000Z","wasAnswered":0})", false, std::nullopt},
      {R"({"username":"bob","lastCallTime":"2024-05-01T12:00:00.000Z","wasAnswered":2})", false, std::nullopt},
      {R"({"username":"bob","lastCallTime":"2024-05-01T12:00:00.000Z","wasAnswered":1,"avatarPath":"uploads/b.jpg"})", true,
       QStringLiteral("https://web.testuploads/b.jpg")},
      {R"({"username":"bob","lastCallTime":"2024-05-01T12:00:00.000Z","wasAnswered":1,"avatarPath":"https://cdn.test/b.jpg"})", true,
       QStringLiteral("https://cdn.test/b.jpg")},
  };
  BackendHarness h;
  for (const auto& c : cases) {
    const auto entry = h.history->_convertServerEntryToLocal(Json::parse(c.json));
    EXPECT_EQ(entry.username, QStringLiteral("bob"));
    EXPECT_EQ(entry.lastCallTime, utc(1, 12)) << c.json;
    // A UTC server time becomes the same instant in local time, so stored times carry no zone.
    EXPECT_EQ(entry.lastCallTime.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(entry.wasAnswered, c.answered) << c.json;
    // No contact is made when avatarPath is absent, null or empty. Otherwise the contact uses the
    // user name for both names and its hash as colour, and the web base is put before relative
    // paths.
    if (c.avatar) {
      EXPECT_EQ(entry.contact, AppContact(QStringLiteral("bob"), QStringLiteral("bob"), stableStringHash(QStringLiteral("bob")), c.avatar)) << c.json;
    } else {
      EXPECT_EQ(entry.contact, std::nullopt) << c.json;
    }
  }
  // A text or fractional wasAnswered, a missing username and an unparseable time each make the
  // conversion throw instead of giving a default.
  for (const auto* bad : {R"({"username":"bob","lastCallTime":"2024-05-01T12:00:00Z","wasAnswered":"yes"})",
                          R"({"username":"bob","lastCallTime":"2024-05-01T12:00:00Z","wasAnswered":1.0})",
                          R"({"lastCallTime":"2024-05-01T12:00:00Z","wasAnswered":true})",
                          R"({"username":"bob","lastCallTime":"soon","wasAnswered":true})"}) {
    EXPECT_THROW(h.history->_convertServerEntryToLocal(Json::parse(bad)), std::exception) << bad;
  }
}

// Merging matches user names without regard to case, and the server's time, answered flag and
// spelling win, even over a newer local call. A local contact keeps its name but takes the
// server's picture if there is one. A local contact whose name is just the user name gives way.
// Local-only peers stay, and the result is newest first.
TEST(HistoryServiceTest, MergeLetsTheServerDecideAndKeepsLocalNames) {
  const AppContact serverBob(QStringLiteral("bob"), QStringLiteral("bob"), 9, QStringLiteral("https://web.test/server.jpg"));
  struct Case {
    const char* name;
    QList<CallHistoryEntry> server;
    QList<CallHistoryEntry> local;
    QList<CallHistoryEntry> expected;
  };
  // Of two server entries for one peer in different case, the one on day 2 is the one that stays.
  const std::vector<Case> cases = {
      {"Robert keeps his name and takes the server's picture",
       {CallHistoryEntry(QStringLiteral("bob"), at(2, 9), true, serverBob)},
       {CallHistoryEntry(QStringLiteral("Bob"), at(1, 9), false, robert())},
       {CallHistoryEntry(QStringLiteral("bob"), at(2, 9), true, robert(serverBob.avatarPath))}},
      {"server time wins over a newer local call",
       {CallHistoryEntry(QStringLiteral("bob"), at(1, 9), false)},
       {CallHistoryEntry(QStringLiteral("bob"), at(5, 9), true)},
       {CallHistoryEntry(QStringLiteral("bob"), at(1, 9), false)}},
      {"later server entry wins",
       {CallHistoryEntry(QStringLiteral("Ann"), at(1, 9), true), CallHistoryEntry(QStringLiteral("ann"), at(2, 9), false)},
       {},
       {CallHistoryEntry(QStringLiteral("ann"), at(2, 9), false)}},
      {"local contact kept when the server has none; local-only peers stay",
       {CallHistoryEntry(QStringLiteral("bob"), at(2, 9), true)},
       {CallHistoryEntry(QStringLiteral("bob"), at(1, 9), true, robert()), CallHistoryEntry(QStringLiteral("zoe"), at(3, 9), false)},
       {CallHistoryEntry(QStringLiteral("zoe"), at(3, 9), false), CallHistoryEntry(QStringLiteral("bob"), at(2, 9), true, robert())}},
      {"a local contact that is only the user name gives way",
       {CallHistoryEntry(QStringLiteral("bob"), at(2, 9), true, serverBob)},
       {CallHistoryEntry(QStringLiteral("bob"), at(1, 9), true, AppContact(QStringLiteral("bob"), QStringLiteral("bob"), 1, QStringLiteral("https://x/l.jpg")))},
       {CallHistoryEntry(QStringLiteral("bob"), at(2, 9), true, serverBob)}},
      {"no server picture keeps the local one",
       {CallHistoryEntry(QStringLiteral("bob"), at(2, 9), true, AppContact(QStringLiteral("bob"), QStringLiteral("bob"), 9))},
       {CallHistoryEntry(QStringLiteral("bob"), at(1, 9), true, robert())},
       {CallHistoryEntry(QStringLiteral("bob"), at(2, 9), true, robert())}},
  };
  BackendHarness h;
  for (const auto& c : cases) EXPECT_EQ(h.history->_mergeHistories(c.server, c.local), c.expected) << c.name;
}

// A full sync requests the first page of server history with the stored token, converts the
// entries, merges them with the stored list and writes the result back.
TEST(HistoryServiceTest, SyncMergesTheServerCopyIntoTheStore) {
  BackendHarness h;
  h.setAccount(QStringLiteral("42"), QStringLiteral("alice"), QStringLiteral("tok"));
  h.setStoredHistory(stored({CallHistoryEntry(QStringLiteral("Bob"), at(1, 9), false, robert()),
                             CallHistoryEntry(QStringLiteral("zoe"), at(1, 8), true)}));
  // bob matches the local "Bob" in another case and has a root-relative picture. carol is new and
  // has no picture, so she gets no contact.
  h.http.enqueue(200, R"({"status":200,"data":{"history":[
      {"username":"bob","lastCallTime":"2024-05-02T09:00:00.000Z","wasAnswered":1,"avatarPath":"/uploads/bob.jpg"},
      {"username":"carol","lastCallTime":"2024-05-03T09:00:00.000Z","wasAnswered":false,"avatarPath":null}]}})");
  runTask(h.history->syncWithServer());

  EXPECT_EQ(h.http.last().path, "/api/call-history/history?limit=50&offset=0");
  EXPECT_EQ(h.http.last().header("Authorization"), QByteArray("Bearer tok"));
  const auto entries = runTask(h.history->getHistory());
  // carol (day 3) comes first. Then comes bob with the server's time and flag, Robert's name and
  // the resolved picture. Last is zoe, whom the server did not know.
  EXPECT_EQ(entries, (QList<CallHistoryEntry>{
                         CallHistoryEntry(QStringLiteral("carol"), utc(3, 9).toLocalTime(), false),
                         CallHistoryEntry(QStringLiteral("bob"), utc(2, 9).toLocalTime(), true, robert(QStringLiteral("https://web.test/uploads/bob.jpg"))),
                         CallHistoryEntry(QStringLiteral("zoe"), at(1, 8), true)}));
  for (const auto* line : {"=== Starting Call History Sync with Server ===", "Auth token available: true",
                           "Server response received: (status, data)", "Received 2 entries from server", "Local history entries: 2",
                           "Successfully synced call history. Total entries: 3"}) {
    EXPECT_TRUE(h.logs.contains(QString::fromUtf8(line))) << line;
  }
}

// Each reply is a different failure: an error status, a body without data, an entry that fails
// conversion, a non-JSON body and a dropped connection. The sync must log an error and leave the
// stored text as it was.
TEST(HistoryServiceTest, AFailedSyncLeavesTheStoreAsItWas) {
  const std::vector<ScriptedReply> replies = {
      {500, R"({"message":"Unauthorized"})"},
      {200, R"({"status":200})"},
      {200, R"({"data":{"history":[{"username":"bob","lastCallTime":"2024-05-02T09:00:00Z","wasAnswered":"yes"}]}})"},
      {200, "<html></html>", "text/html"},
      {200, "{}", "application/json", false, true},  // connection dropped
  };
  const QString before = stored({CallHistoryEntry(QStringLiteral("zoe"), at(1, 8), true)});
  for (const auto& reply : replies) {
    BackendHarness h;
    h.setStoredHistory(before);
    h.http.enqueue(reply);
    runTask(h.history->syncWithServer());  // does not throw
    EXPECT_EQ(h.storedHistory(), before) << reply.body.toStdString();
    EXPECT_TRUE(h.logs.containsPrefix(QStringLiteral("ERROR syncing call history with server: "))) << reply.body.toStdString();
    // No account was set in these harnesses, so the sync reports no token.
    EXPECT_TRUE(h.logs.contains(QStringLiteral("Auth token available: false")));
  }
  BackendHarness h;
  h.http.enqueue(500, R"({"message":"Unauthorized"})");
  runTask(h.history->syncWithServer());
  // For an error status, the log carries the message field of the reply body.
  EXPECT_TRUE(h.logs.contains(QStringLiteral("ERROR syncing call history with server: Unauthorized")));
}

TEST(HistoryServiceTest, ChangesMadeWhileASyncWaitsForTheServerAreNotLost) {
  const QByteArray serverCopy = R"({"data":{"history":[
      {"username":"carol","lastCallTime":"2024-05-01T09:00:00.000Z","wasAnswered":true},
      {"username":"dan","lastCallTime":"2024-05-01T08:00:00.000Z","wasAnswered":true}]}})";
  {
    // A call with carol ends while the sync waits: the sync's merge must not put the older
    // server time back over it.
    BackendHarness h;
    // The true flag holds this reply, so the sync stays suspended after sending its request until
    // releaseHeld.
    h.http.enqueue(ScriptedReply{200, serverCopy, "application/json", true});
    auto sync = h.history->syncWithServer();
    // Waits until the request has reached the server, so the change below is surely made while the
    // sync is suspended.
    ASSERT_TRUE(h.http.waitForRequests(1));
    // The local call on day 6 is later than carol's server time on day 1, yet the merge rules
    // alone would keep the server's time.
    auto update = h.history->updateHistory(QStringLiteral("carol"), at(6, 10), false);
    h.http.releaseHeld();
    runTask(std::move(sync));
    runTask(std::move(update));
    const auto entries = runTask(h.history->getHistory());
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0], CallHistoryEntry(QStringLiteral("carol"), at(6, 10), false));  // the update
    EXPECT_EQ(entries[1].username, QStringLiteral("dan"));                                // the sync
  }
  {
    // Logout clears the history while a sync waits: nothing comes back afterwards.
    BackendHarness h;
    h.http.enqueue(ScriptedReply{200, serverCopy, "application/json", true});
    auto sync = h.history->syncWithServer();
    ASSERT_TRUE(h.http.waitForRequests(1));
    // Clear starts while the sync is suspended, and the sync's later write must not bring the
    // server's entries back.
    auto clear = h.history->clearHistory();
    h.http.releaseHeld();
    runTask(std::move(sync));
    runTask(std::move(clear));
    EXPECT_FALSE(h.store->contains(QStringLiteral("call_history")));
  }
}

#include "store/sqlite_store.h"

namespace tavrello::server {
namespace {

// user_version of a database whose schema is this one.
constexpr int kSchemaVersion = 2;

// Ids are never handed out twice (AUTOINCREMENT): whatever is keyed by a user id, a deleted
// account's id must not come back as someone else's.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  email TEXT NOT NULL,
  avatar TEXT NOT NULL DEFAULT '',
  confirmed INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS codes (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  tries_left INTEGER NOT NULL,
  sent_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_uuid TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER
);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS history (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  peer TEXT NOT NULL COLLATE NOCASE,
  last_call_time INTEGER NOT NULL,
  was_answered INTEGER NOT NULL,
  PRIMARY KEY (user_id, peer)
);
CREATE TABLE IF NOT EXISTS pushes (
  id INTEGER PRIMARY KEY,
  recipient_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  message TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS pushes_recipient ON pushes(recipient_id);
CREATE TABLE IF NOT EXISTS contact_messages (
  id INTEGER PRIMARY KEY,
  user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
  message TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS log_lines (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS log_lines_user ON log_lines(user_id, id);
)sql";

// Databases written by earlier versions: users rebuilt with AUTOINCREMENT (rows and ids kept),
// tokens given the time of their last use (existing ones count as used now).
constexpr const char* kRebuildUsers = R"sql(
CREATE TABLE users_next (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  email TEXT NOT NULL,
  avatar TEXT NOT NULL DEFAULT '',
  confirmed INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
INSERT INTO users_next (id, username, email, avatar, confirmed, created_at)
  SELECT id, username, email, avatar, confirmed, created_at FROM users ORDER BY id;
DROP TABLE users;
ALTER TABLE users_next RENAME TO users;
)sql";
// Adds the column and stamps every existing token with the current time, computed from SQLite's
// julianday() as an integer count of milliseconds (86400000 per day). Old tokens therefore start
// ageing from the upgrade instead of staying NULL.
constexpr const char* kTokenLastUse = R"sql(
ALTER TABLE tokens ADD COLUMN last_used_at INTEGER;
UPDATE tokens SET last_used_at = CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER);
)sql";

// Reads columns by position in the order id, username, email, avatar, confirmed, created_at, so
// both user SELECTs must list them in exactly that order; confirmed is stored as 0 or 1.
User readUser(Statement& s) {
  User u;
  u.id = s.integer(0);
  u.username = s.text(1);
  u.email = s.text(2);
  u.avatar = s.text(3);
  u.confirmed = s.integer(4) != 0;
  u.createdAt = s.integer(5);
  return u;
}

}  // namespace

// On a fresh file kSchema creates tables that already have AUTOINCREMENT and last_used_at, so
// migrate() only records the version. On an older file last_used_at exists only after migrate(),
// which is why its index is created last.
SqliteStore::SqliteStore(const std::filesystem::path& file) : db_(file) {
  db_.execScript(kSchema);
  migrate();
  db_.execScript("CREATE INDEX IF NOT EXISTS tokens_last_used ON tokens(last_used_at);");
}

void SqliteStore::migrate() {
  // Re-read on each use because the value can change during migration; it falls back to 0 if no
  // row comes back.
  auto version = [&] {
    auto s = db_.prepare("PRAGMA user_version");
    return s.step() ? s.integer(0) : 0;
  };
  // Example: an up-to-date file reads 2 and returns here without touching foreign keys, while a
  // fresh or old file reads 0 or 1 and goes on.
  if (version() == kSchemaVersion) return;
  if (version() > kSchemaVersion) {
    throw StoreError("sqlite: the database schema (version " + std::to_string(version()) + ") is newer than this server");
  }
  // The rebuild drops and renames the users table: with foreign keys on, the drop would take every
  // child row with it. The pragma has no effect inside a transaction, hence outside.
  db_.execScript("PRAGMA foreign_keys=OFF");
  try {
    // Every upgrade step runs in this one transaction, so the version number moves only together
    // with the changes it describes.
    Database::Transaction tx(db_);
    // Another node on the same file may have migrated while this one waited for the lock.
    if (version() < kSchemaVersion) {
      bool autoincrement = false;
      {
        // Searches the CREATE statement that sqlite_master keeps for users. The statement sits in
        // its own block so it is reset before the script below changes that table.
        auto s = db_.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'users'");
        autoincrement = s.step() && s.text(0).find("AUTOINCREMENT") != std::string::npos;
      }
      if (!autoincrement) db_.execScript(kRebuildUsers);
      bool lastUse = false;
      {
        auto s = db_.prepare("SELECT 1 FROM pragma_table_info('tokens') WHERE name = 'last_used_at'");
        lastUse = s.step();
      }
      if (!lastUse) db_.execScript(kTokenLastUse);
      // Set last and inside the transaction, after both upgrades have been applied.
      db_.execScript(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    }
    tx.commit();
  } catch (...) {
    // Foreign keys are switched back on whether the upgrade threw or committed, so later calls
    // keep their ON DELETE CASCADE behaviour.
    db_.execScript("PRAGMA foreign_keys=ON");
    throw;
  }
  db_.execScript("PRAGMA foreign_keys=ON");
}

void SqliteStore::ping() {
  std::lock_guard lock(mutex_);
  // The result is not inspected; only whether the query runs matters.
  auto s = db_.prepare("SELECT 1");
  s.step();
}

std::optional<User> SqliteStore::userByName(std::string_view username) {
  std::lock_guard lock(mutex_);
  // The comparison uses the column's NOCASE collation, so looking up "Alice" finds the row stored
  // as "alice".
  auto s = db_.prepare(
      "SELECT id, username, email, avatar, confirmed, created_at FROM users WHERE username = ?1");
  s.bind(1, username);
  if (!s.step()) return std::nullopt;
  return readUser(s);
}

std::optional<User> SqliteStore::userById(std::int64_t id) {
  std::lock_guard lock(mutex_);
  return userByIdLocked(id);
}

// Expects mutex_ to be held already. std::mutex is not recursive, so deleteUser, which holds it,
// calls this instead of userById.
std::optional<User> SqliteStore::userByIdLocked(std::int64_t id) {
  auto s = db_.prepare(
      "SELECT id, username, email, avatar, confirmed, created_at FROM users WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return readUser(s);
}

std::optional<std::int64_t> SqliteStore::createUser(std::string_view username, std::string_view email,
                                              std::string_view avatar, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // username is UNIQUE with NOCASE, so "Bob" conflicts with an existing "bob"; DO NOTHING then
  // changes 0 rows, and the call returns nullopt instead of throwing.
  auto s = db_.prepare(
      "INSERT INTO users (username, email, avatar, confirmed, created_at) VALUES (?1, ?2, ?3, 0, ?4) "
      "ON CONFLICT(username) DO NOTHING");
  s.bind(1, username).bind(2, email).bind(3, avatar).bind(4, now);
  if (s.exec() == 0) return std::nullopt;
  // Read under the same lock as the insert, so no other call on this store can change the
  // connection's last insert id in between.
  return db_.lastInsertId();
}

void SqliteStore::confirmUser(std::int64_t id) {
  std::lock_guard lock(mutex_);
  db_.prepare("UPDATE users SET confirmed = 1 WHERE id = ?1").bind(1, id).exec();
}

void SqliteStore::setAvatar(std::int64_t id, std::string_view avatar) {
  std::lock_guard lock(mutex_);
  db_.prepare("UPDATE users SET avatar = ?2 WHERE id = ?1").bind(1, id).bind(2, avatar).exec();
}

std::vector<std::string> SqliteStore::releaseUnconfirmed(std::int64_t createdBefore) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> avatars;
  Database::Transaction tx(db_);
  {
    // Avatars are collected before the DELETE removes the rows that hold them; empty avatars are
    // left out, so the list holds only real paths.
    auto s = db_.prepare(
        "SELECT avatar FROM users WHERE confirmed = 0 AND created_at < ?1 AND avatar <> ''");
    s.bind(1, createdBefore);
    while (s.step()) avatars.push_back(s.text(0));
  }
  // Same predicate as the SELECT, in the same transaction, so exactly the accounts whose avatars
  // were returned are removed; their child rows cascade.
  db_.prepare("DELETE FROM users WHERE confirmed = 0 AND created_at < ?1").bind(1, createdBefore).exec();
  tx.commit();
  return avatars;
}

std::string SqliteStore::deleteUser(std::int64_t id) {
  std::lock_guard lock(mutex_);
  std::string avatar;
  // The avatar stays empty when no such user exists, and the DELETE then changes nothing.
  if (auto u = userByIdLocked(id)) avatar = u->avatar;
  // Child rows go with the user through ON DELETE CASCADE.
  db_.prepare("DELETE FROM users WHERE id = ?1").bind(1, id).exec();
  return avatar;
}

void SqliteStore::putCode(std::int64_t userId, std::string_view hash, std::int64_t expiresAt, int tries,
                    std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Keyed on user_id, so each user has at most one code; a new one overwrites the old hash,
  // expiry, tries and sent time.
  db_.prepare(
         "INSERT INTO codes (user_id, hash, expires_at, tries_left, sent_at) VALUES (?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(user_id) DO UPDATE SET hash = excluded.hash, expires_at = excluded.expires_at, "
         "tries_left = excluded.tries_left, sent_at = excluded.sent_at")
      .bind(1, userId)
      .bind(2, hash)
      .bind(3, expiresAt)
      .bind(4, static_cast<std::int64_t>(tries))
      .bind(5, now)
      .exec();
}

std::optional<CodeRow> SqliteStore::code(std::int64_t userId) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare("SELECT hash, expires_at, tries_left, sent_at FROM codes WHERE user_id = ?1");
  s.bind(1, userId);
  if (!s.step()) return std::nullopt;
  // tries_left is stored as a 64-bit integer and narrowed back to int here.
  return CodeRow{s.text(0), s.integer(1), static_cast<int>(s.integer(2)), s.integer(3)};
}

void SqliteStore::setCodeTries(std::int64_t userId, int triesLeft) {
  std::lock_guard lock(mutex_);
  db_.prepare("UPDATE codes SET tries_left = ?2 WHERE user_id = ?1")
      .bind(1, userId)
      .bind(2, static_cast<std::int64_t>(triesLeft))
      .exec();
}

void SqliteStore::deleteCode(std::int64_t userId) {
  std::lock_guard lock(mutex_);
  db_.prepare("DELETE FROM codes WHERE user_id = ?1").bind(1, userId).exec();
}

void SqliteStore::putToken(std::string_view hash, std::int64_t userId, std::string_view deviceUuid,
                     std::int64_t now) {
  std::lock_guard lock(mutex_);
  // ?4 fills both created_at and last_used_at, so a token counts as used at the moment it is
  // issued.
  db_.prepare("INSERT INTO tokens (hash, user_id, device_uuid, created_at, last_used_at) VALUES (?1, ?2, ?3, ?4, ?4)")
      .bind(1, hash)
      .bind(2, userId)
      .bind(3, deviceUuid)
      .bind(4, now)
      .exec();
}

std::optional<TokenRow> SqliteStore::token(std::string_view hash) {
  std::lock_guard lock(mutex_);
  // COALESCE turns a NULL last use into 0, the TokenRow value for "no use recorded".
  auto s = db_.prepare("SELECT user_id, device_uuid, COALESCE(last_used_at, 0) FROM tokens WHERE hash = ?1");
  s.bind(1, hash);
  if (!s.step()) return std::nullopt;
  return TokenRow{s.integer(0), s.text(1), s.integer(2)};
}

void SqliteStore::deleteToken(std::string_view hash) {
  std::lock_guard lock(mutex_);
  db_.prepare("DELETE FROM tokens WHERE hash = ?1").bind(1, hash).exec();
}

void SqliteStore::touchToken(std::string_view hash, std::int64_t now) {
  std::lock_guard lock(mutex_);
  db_.prepare("UPDATE tokens SET last_used_at = ?2 WHERE hash = ?1").bind(1, hash).bind(2, now).exec();
}

std::vector<std::string> SqliteStore::deleteTokensUnusedSince(std::int64_t cutoff, std::int64_t now) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> hashes;
  Database::Transaction tx(db_);
  // NULL < cutoff is never true, so a token with no recorded use would never be selected; stamping
  // it with now lets it age from here. Example: with cutoff 100 and now 500, a NULL token becomes
  // 500 and survives.
  db_.prepare("UPDATE tokens SET last_used_at = ?1 WHERE last_used_at IS NULL").bind(1, now).exec();
  {
    // The same predicate is read here and deleted below inside one transaction, so the returned
    // hashes are exactly the tokens removed.
    auto s = db_.prepare("SELECT hash FROM tokens WHERE last_used_at < ?1");
    s.bind(1, cutoff);
    while (s.step()) hashes.push_back(s.text(0));
  }
  db_.prepare("DELETE FROM tokens WHERE last_used_at < ?1").bind(1, cutoff).exec();
  tx.commit();
  return hashes;
}

void SqliteStore::recordCall(std::int64_t userId, std::string_view peer, std::int64_t when, bool answered) {
  std::lock_guard lock(mutex_);
  // The key (user_id, peer) compares peer with NOCASE, so a call to "ALICE" updates the row for
  // "alice", and SET peer stores the newest spelling.
  db_.prepare(
         "INSERT INTO history (user_id, peer, last_call_time, was_answered) VALUES (?1, ?2, ?3, ?4) "
         "ON CONFLICT(user_id, peer) DO UPDATE SET peer = excluded.peer, "
         "last_call_time = excluded.last_call_time, was_answered = excluded.was_answered")
      .bind(1, userId)
      .bind(2, peer)
      .bind(3, when)
      .bind(4, static_cast<std::int64_t>(answered ? 1 : 0))
      .exec();
}

std::vector<HistoryRow> SqliteStore::history(std::int64_t userId, int limit, int offset) {
  std::lock_guard lock(mutex_);
  // The join matches peer to username ignoring case, since both columns are NOCASE; a peer with no
  // account gets an empty avatar through COALESCE. Ties in time are ordered by peer, so pages cut
  // with LIMIT and OFFSET stay in a fixed order.
  auto s = db_.prepare(
      "SELECT h.peer, h.last_call_time, h.was_answered, COALESCE(u.avatar, '') FROM history h "
      "LEFT JOIN users u ON u.username = h.peer "
      "WHERE h.user_id = ?1 ORDER BY h.last_call_time DESC, h.peer LIMIT ?2 OFFSET ?3");
  s.bind(1, userId).bind(2, static_cast<std::int64_t>(limit)).bind(3, static_cast<std::int64_t>(offset));
  std::vector<HistoryRow> rows;
  while (s.step()) rows.push_back({s.text(0), s.integer(1), s.integer(2) != 0, s.text(3)});
  return rows;
}

void SqliteStore::clearHistory(std::int64_t userId) {
  std::lock_guard lock(mutex_);
  db_.prepare("DELETE FROM history WHERE user_id = ?1").bind(1, userId).exec();
}

void SqliteStore::queuePush(std::int64_t recipientId, std::string_view message, std::int64_t now) {
  std::lock_guard lock(mutex_);
  db_.prepare("INSERT INTO pushes (recipient_id, message, created_at) VALUES (?1, ?2, ?3)")
      .bind(1, recipientId)
      .bind(2, message)
      .bind(3, now)
      .exec();
}

std::vector<QueuedPush> SqliteStore::takePushes(std::int64_t recipientId) {
  std::lock_guard lock(mutex_);
  std::vector<QueuedPush> out;
  Database::Transaction tx(db_);
  {
    // Rows are read oldest first by id and deleted in the same transaction under the lock, so two
    // calls of this store never return the same push.
    auto s = db_.prepare("SELECT id, message FROM pushes WHERE recipient_id = ?1 ORDER BY id");
    s.bind(1, recipientId);
    while (s.step()) out.push_back({s.integer(0), s.text(1)});
  }
  db_.prepare("DELETE FROM pushes WHERE recipient_id = ?1").bind(1, recipientId).exec();
  tx.commit();
  return out;
}

void SqliteStore::addContactMessage(std::int64_t userId, std::string_view message, std::int64_t now) {
  std::lock_guard lock(mutex_);
  db_.prepare("INSERT INTO contact_messages (user_id, message, created_at) VALUES (?1, ?2, ?3)")
      .bind(1, userId)
      .bind(2, message)
      .bind(3, now)
      .exec();
}

void SqliteStore::addLogLine(std::int64_t userId, std::string_view type, std::string_view message,
                       std::int64_t now, std::size_t keepPerUser) {
  std::lock_guard lock(mutex_);
  Database::Transaction tx(db_);
  // The new line is inserted first, so it counts among the lines that are kept.
  db_.prepare("INSERT INTO log_lines (user_id, type, message, created_at) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, userId)
      .bind(2, type)
      .bind(3, message)
      .bind(4, now)
      .exec();
  // Deletes every id at or below the one found keepPerUser places from the newest. Example: ids 1
  // to 5 and keepPerUser 3 give 5,4,3,2,1 with offset 3, so id 2; ids 1 and 2 go and 3 to 5 stay.
  // With too few lines the subquery is NULL and nothing is deleted. With keepPerUser 0 it yields
  // the newest id, so every line of the user goes.
  db_.prepare(
         "DELETE FROM log_lines WHERE user_id = ?1 AND id <= "
         "(SELECT id FROM log_lines WHERE user_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)")
      .bind(1, userId)
      .bind(2, static_cast<std::int64_t>(keepPerUser))
      .exec();
  tx.commit();
}

}  // namespace tavrello::server

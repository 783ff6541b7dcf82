/*
 * Wraps SQLite. Database owns the connection and a cache of prepared statements keyed by their SQL
 * text, and it turns every failure into a StoreError that carries SQLite's message. A Statement
 * borrows a cached handle to bind, step and read columns, and on destruction it resets and unbinds
 * that handle for the next prepare of the same SQL. Transaction brackets BEGIN IMMEDIATE and rolls
 * back unless commit succeeded. Because the cache is finalized in ~Database, no Statement may
 * outlive its Database.
 */
#include "store/database.h"

#include <sqlite3.h>

#include <stdexcept>

#include "store/store.h"

namespace tavrello::server {

Statement::Statement(Database& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

// Statements for the same SQL share one cached handle, so one must be finished before the same SQL
// is prepared again. Otherwise both would reset and rebind the same handle.
Statement::~Statement() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) db_.fail("bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, because the viewed bytes need not outlive this
  // call.
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    db_.fail("bind");
  }
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) db_.fail("bind");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // fail always throws, so control never reaches the end of the function.
  db_.fail("step");
}

int Statement::exec() {
  while (step()) {
  }
  // Reports the rows changed by the connection's most recent INSERT, UPDATE or DELETE. For a
  // SELECT it repeats the count of an earlier statement.
  return sqlite3_changes(sqlite3_db_handle(stmt_));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // A NULL column reads as an empty string; isNull tells the two apart.
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Database::Database(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.string().c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw StoreError("cannot open database: " + msg);
  }
  // A locked database is retried for up to 2000 ms before the call fails as busy.
  sqlite3_busy_timeout(db_, 2000);
  // synchronous=FULL: a commit is on the disk before anyone is told it is done; NORMAL loses the
  // last seconds of answered writes when the disk or the machine fails. Relaying writes nothing.
  execScript(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
      "PRAGMA trusted_schema=OFF;");
}

Database::~Database() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Statement Database::prepare(const char* sql) {
  auto it = cache_.find(std::string_view(sql));
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    // The persistent flag tells SQLite the statement will be kept and reused, which matches the
    // cache that holds it until ~Database.
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      fail("prepare");
    }
    it = cache_.emplace(sql, stmt).first;
  }
  return Statement(*this, it->second);
}

void Database::execScript(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    throw StoreError("sqlite: " + msg);
  }
}

std::int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

void Database::fail(const char* what) const {
  throw StoreError(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db_));
}

// IMMEDIATE takes the write lock at BEGIN, so any busy wait or failure happens here and not at the
// first write partway through.
Database::Transaction::Transaction(Database& db) : db_(db) { db_.execScript("BEGIN IMMEDIATE"); }

// Errors are swallowed here because this destructor may run while an exception is already
// unwinding.
Database::Transaction::~Transaction() {
  if (!done_) {
    try {
      db_.execScript("ROLLBACK");
    } catch (...) {
    }
  }
}

// done_ is set only after COMMIT succeeds. If COMMIT throws, the destructor still attempts a
// ROLLBACK.
void Database::Transaction::commit() {
  db_.execScript("COMMIT");
  done_ = true;
}

}  // namespace tavrello::server

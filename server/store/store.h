#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrello::server {

struct User {
  std::int64_t id = 0;
  std::string username;
  std::string email;
  std::string avatar;  // public path or empty
  bool confirmed = false;
  std::int64_t createdAt = 0;
};

struct CodeRow {
  std::string hash;
  std::int64_t expiresAt = 0;
  int triesLeft = 0;
  std::int64_t sentAt = 0;
};

struct TokenRow {
  std::int64_t userId = 0;
  std::string deviceUuid;
  std::int64_t lastUsedAt = 0;  // 0: no use recorded yet (a token from before its use was kept)
};

struct HistoryRow {
  std::string username;
  std::int64_t lastCallTime = 0;
  bool wasAnswered = false;
  std::string avatar;
};

struct QueuedPush {
  std::int64_t id = 0;
  std::string message;  // JSON text of the whole signaling message
};

// Any failure of the engine underneath (disk full, read-only, connection lost, time-out).
// Callers answer the one request with an error and carry on.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Everything the server keeps: accounts, codes, tokens, call history, queued pushes, feedback.
//
// Every method may be called from any thread; each is one atomic step against the engine (a
// method that touches several rows does so in one transaction) and throws StoreError when the
// engine fails. Names compare ignoring ASCII case. Calls are synchronous and bounded in time:
// an implementation that talks to another process gives up with StoreError after its time-out
// rather than hold the caller's thread.
class Store {
 public:
  virtual ~Store() = default;

  // Short name of the engine for logs and metrics ("sqlite", "postgres").
  virtual std::string_view engine() const = 0;
  // Throws unless the engine answers a trivial query now (readiness).
  virtual void ping() = 0;

  virtual std::optional<User> userByName(std::string_view username) = 0;  // ignoring case
  virtual std::optional<User> userById(std::int64_t id) = 0;
  // nullopt when the name is taken (ignoring case).
  virtual std::optional<std::int64_t> createUser(std::string_view username, std::string_view email,
                                                 std::string_view avatar, std::int64_t now) = 0;
  virtual void confirmUser(std::int64_t id) = 0;
  virtual void setAvatar(std::int64_t id, std::string_view avatar) = 0;
  // Removes unconfirmed accounts created before the cut-off; returns their avatars.
  virtual std::vector<std::string> releaseUnconfirmed(std::int64_t createdBefore) = 0;
  // Removes the user and every row that belongs to it; returns its avatar.
  virtual std::string deleteUser(std::int64_t id) = 0;

  // Replaces the user's pending code.
  virtual void putCode(std::int64_t userId, std::string_view hash, std::int64_t expiresAt, int tries,
                       std::int64_t now) = 0;
  virtual std::optional<CodeRow> code(std::int64_t userId) = 0;
  virtual void setCodeTries(std::int64_t userId, int triesLeft) = 0;
  virtual void deleteCode(std::int64_t userId) = 0;

  virtual void putToken(std::string_view hash, std::int64_t userId, std::string_view deviceUuid,
                        std::int64_t now) = 0;
  virtual std::optional<TokenRow> token(std::string_view hash) = 0;
  virtual void deleteToken(std::string_view hash) = 0;
  virtual void touchToken(std::string_view hash, std::int64_t now) = 0;
  // Removes the tokens last used before the cut-off; returns their hashes. Tokens with no use
  // recorded (written by a tool that does not know the column) count as used `now`.
  virtual std::vector<std::string> deleteTokensUnusedSince(std::int64_t cutoff, std::int64_t now) = 0;

  // One row per (user, peer ignoring case): the latest call wins and keeps the peer's spelling.
  virtual void recordCall(std::int64_t userId, std::string_view peer, std::int64_t when, bool answered) = 0;
  // Newest first, then by peer name; avatar of the peer's current account, if any.
  virtual std::vector<HistoryRow> history(std::int64_t userId, int limit, int offset) = 0;
  virtual void clearHistory(std::int64_t userId) = 0;

  virtual void queuePush(std::int64_t recipientId, std::string_view message, std::int64_t now) = 0;
  // Removes and returns the recipient's queued pushes, oldest first; each is handed out once.
  virtual std::vector<QueuedPush> takePushes(std::int64_t recipientId) = 0;

  virtual void addContactMessage(std::int64_t userId, std::string_view message, std::int64_t now) = 0;
  // Keeps only the newest `keepPerUser` lines of the user.
  virtual void addLogLine(std::int64_t userId, std::string_view type, std::string_view message,
                          std::int64_t now, std::size_t keepPerUser) = 0;
};

struct Metrics;

struct StoreSettings {
  // Empty: SQLite in `sqliteFile`. "postgres://…" or "postgresql://…": PostgreSQL (libpq URI;
  // the password comes from PGPASSWORD or a PGPASSFILE, never from the URI on a command line).
  std::string database;
  std::filesystem::path sqliteFile;
  int poolSize = 4;                    // PostgreSQL connections
  int timeoutMs = 3000;                // connect, wait for a pooled connection, run one statement
  Metrics* metrics = nullptr;          // when set: latency of every call, count of failures
};

// The store the settings name, schema created or migrated; throws StoreError when it cannot open.
std::unique_ptr<Store> openStore(const StoreSettings& settings);

// True for the URIs openStore hands to PostgreSQL.
bool isPostgresUri(std::string_view database);

}  // namespace tavrello::server

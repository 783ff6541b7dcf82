#pragma once

#include <memory>
#include <string>

#include "store/store.h"

namespace tavrello::server {

// PostgreSQL through libpq: a small pool of connections shared by every thread, each statement
// prepared once per connection and given its values only as parameters. The schema is created
// or migrated at start under an advisory lock, so several nodes may start at once.
//
// Calls block the calling thread, bounded: waiting for a pooled connection, connecting and every
// statement each give up after `timeoutMs` with StoreError.
class PgStore final : public Store {
 public:
  struct Options {
    std::string uri;  // libpq connection URI (postgres://user@host:port/db?…)
    int poolSize = 4;
    int timeoutMs = 3000;
  };

  explicit PgStore(Options options);
  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  std::string_view engine() const override { return "postgres"; }
  void ping() override;

  std::optional<User> userByName(std::string_view username) override;
  std::optional<User> userById(std::int64_t id) override;
  std::optional<std::int64_t> createUser(std::string_view username, std::string_view email,
                                         std::string_view avatar, std::int64_t now) override;
  void confirmUser(std::int64_t id) override;
  void setAvatar(std::int64_t id, std::string_view avatar) override;
  std::vector<std::string> releaseUnconfirmed(std::int64_t createdBefore) override;
  std::string deleteUser(std::int64_t id) override;

  void putCode(std::int64_t userId, std::string_view hash, std::int64_t expiresAt, int tries,
               std::int64_t now) override;
  std::optional<CodeRow> code(std::int64_t userId) override;
  void setCodeTries(std::int64_t userId, int triesLeft) override;
  void deleteCode(std::int64_t userId) override;

  void putToken(std::string_view hash, std::int64_t userId, std::string_view deviceUuid,
                std::int64_t now) override;
  std::optional<TokenRow> token(std::string_view hash) override;
  void deleteToken(std::string_view hash) override;
  void touchToken(std::string_view hash, std::int64_t now) override;
  std::vector<std::string> deleteTokensUnusedSince(std::int64_t cutoff, std::int64_t now) override;

  void recordCall(std::int64_t userId, std::string_view peer, std::int64_t when, bool answered) override;
  std::vector<HistoryRow> history(std::int64_t userId, int limit, int offset) override;
  void clearHistory(std::int64_t userId) override;

  void queuePush(std::int64_t recipientId, std::string_view message, std::int64_t now) override;
  std::vector<QueuedPush> takePushes(std::int64_t recipientId) override;

  void addContactMessage(std::int64_t userId, std::string_view message, std::int64_t now) override;
  void addLogLine(std::int64_t userId, std::string_view type, std::string_view message,
                  std::int64_t now, std::size_t keepPerUser) override;

  // The URI with any password replaced, fit for a log line.
  static std::string redact(const std::string& uri);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrello::server

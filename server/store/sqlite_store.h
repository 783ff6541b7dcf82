#pragma once

#include <filesystem>
#include <mutex>

#include "store/database.h"
#include "store/store.h"

namespace tavrello::server {

// The embedded store: one SQLite file (WAL), the default. One connection behind a mutex: calls
// are short local disk work, so serialising them costs less than a pool of connections would.
class SqliteStore final : public Store {
 public:
  // ":memory:" gives a private in-memory database.
  explicit SqliteStore(const std::filesystem::path& file);

  std::string_view engine() const override { return "sqlite"; }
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

 private:
  std::optional<User> userByIdLocked(std::int64_t id);
  // Brings a database of an earlier version up to this one, keeping every row.
  void migrate();

  std::mutex mutex_;
  Database db_;
};

}  // namespace tavrello::server

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/database.h"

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

// Everything the server keeps. Single-threaded: only the network thread touches it.
class Store {
 public:
  explicit Store(const std::filesystem::path& file);

  std::optional<User> userByName(std::string_view username);  // ignoring case
  std::optional<User> userById(std::int64_t id);
  // nullopt when the name is taken (ignoring case).
  std::optional<std::int64_t> createUser(std::string_view username, std::string_view email,
                                         std::string_view avatar, std::int64_t now);
  void confirmUser(std::int64_t id);
  void setAvatar(std::int64_t id, std::string_view avatar);
  // Removes unconfirmed accounts created before the cut-off; returns their avatars.
  std::vector<std::string> releaseUnconfirmed(std::int64_t createdBefore);
  // Removes the user and every row that belongs to it; returns its avatar.
  std::string deleteUser(std::int64_t id);

  void putCode(std::int64_t userId, std::string_view hash, std::int64_t expiresAt, int tries,
               std::int64_t now);
  std::optional<CodeRow> code(std::int64_t userId);
  void setCodeTries(std::int64_t userId, int triesLeft);
  void deleteCode(std::int64_t userId);

  void putToken(std::string_view hash, std::int64_t userId, std::string_view deviceUuid,
                std::int64_t now);
  std::optional<TokenRow> token(std::string_view hash);
  void deleteToken(std::string_view hash);

  void recordCall(std::int64_t userId, std::string_view peer, std::int64_t when, bool answered);
  std::vector<HistoryRow> history(std::int64_t userId, int limit, int offset);
  void clearHistory(std::int64_t userId);

  void queuePush(std::int64_t recipientId, std::string_view message, std::int64_t now);
  std::vector<QueuedPush> takePushes(std::int64_t recipientId);

  void addContactMessage(std::int64_t userId, std::string_view message, std::int64_t now);
  void addLogLine(std::int64_t userId, std::string_view type, std::string_view message,
                  std::int64_t now, std::size_t keepPerUser);

 private:
  Database db_;
};

}  // namespace tavrello::server

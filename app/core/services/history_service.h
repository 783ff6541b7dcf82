#pragma once

#include "core/models/call_history_entry.h"
#include "core/util/async.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>

namespace tavrello {

class ApiService;
class ConfigService;
class PreferencesService;

// The call history: one entry per peer, kept as one JSON text in the preferences store and
// merged with the backend's copy. Changes and syncs run one after another, in the order they
// were asked for, so that none writes over another's result.
class HistoryService {
 public:
  // Where a stored history that cannot be read is copied before it is next overwritten.
  static constexpr char kUnreadableHistoryKey[] = "call_history_unreadable";

  static HistoryService& instance();
  HistoryService(PreferencesService& preferences, ApiService& api, ConfigService& config);

  // Newest first; empty when nothing (or nothing readable) is stored.
  QCoro::Task<QList<CallHistoryEntry>> getHistory();
  QCoro::Task<void> updateHistory(QString username, QDateTime callTime, bool wasAnswered,
                                  std::optional<QString> avatarPath = std::nullopt,
                                  std::optional<AppContact> contact = std::nullopt);
  // Removes the entries whose user name is exactly this one (letter case included).
  QCoro::Task<void> deleteEntry(QString username);
  QCoro::Task<void> clearHistory();
  // Never fails: problems are printed and the stored history stays as it was.
  QCoro::Task<void> syncWithServer();

  QCoro::Task<void> _saveHistory(QList<CallHistoryEntry> entries);
  QList<CallHistoryEntry> _mergeHistories(const QList<CallHistoryEntry>& server, const QList<CallHistoryEntry>& local) const;
  // Throws when a member has the wrong type.
  CallHistoryEntry _convertServerEntryToLocal(const nlohmann::ordered_json& server) const;

 private:
  struct StoredHistory {
    QList<CallHistoryEntry> entries;
    bool unreadable = false;
  };

  // Runs `operation` once every operation queued before it has finished.
  QCoro::Task<void> _inTurn(std::function<QCoro::Task<void>()> operation);
  QCoro::Task<StoredHistory> _readHistory();
  // Copies an unreadable stored value aside so that the next write does not destroy it.
  void _keepUnreadableAside();

  QCoro::Task<void> _updateHistoryNow(QString username, QDateTime callTime, bool wasAnswered,
                                      std::optional<QString> avatarPath, std::optional<AppContact> contact);
  QCoro::Task<void> _deleteEntryNow(QString username);
  QCoro::Task<void> _clearHistoryNow();
  QCoro::Task<void> _syncWithServerNow();

  PreferencesService& _preferences;
  ApiService& _api;
  ConfigService& _config;
  Completion<> _lastInQueue;
};

}  // namespace tavrello

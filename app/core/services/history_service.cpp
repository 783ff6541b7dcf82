/*
 * Keeps the call history, one entry per peer, as a JSON array under a preferences key, and returns
 * it sorted newest first. Each public change or sync wraps a private "Now" method and runs it
 * through _inTurn, which chains it behind the previous operation, so their read-modify-write steps
 * never interleave. getHistory reads directly without queueing. A stored value that cannot be
 * parsed reads as an empty list marked unreadable, and any write that follows first copies the raw
 * value aside. syncWithServer converts the backend's entries, merges them with the local ones and
 * saves the result, logging failures instead of throwing.
 */
#include "core/services/history_service.h"

#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/preferences_keys.h"
#include "core/services/preferences_service.h"
#include "core/util/avatar.h"
#include "core/util/iso_date_time.h"
#include "core/util/string_hash.h"
#include "platform/key_value_store.h"
#include "platform/log.h"

#include <QHash>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tavrello {
namespace {

using Json = nlohmann::ordered_json;

QString historyKey() { return QString::fromLatin1(prefkeys::kCallHistory); }

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

QString orNull(const std::optional<QString>& value) { return value.value_or(QStringLiteral("null")); }

QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }

// A stable sort keeps ties in their input order. For example, when a server entry and a local-only
// entry have the same lastCallTime, the server entry stays first after a merge.
void sortNewestFirst(QList<CallHistoryEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CallHistoryEntry& a, const CallHistoryEntry& b) { return a.lastCallTime > b.lastCallTime; });
}

// Returns a shared null value when the key is missing or when `object` is not an object (find then
// returns end), so the type checks that follow reject it.
const Json& memberOf(const Json& object, const char* key) {
  static const Json null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

}  // namespace

HistoryService& HistoryService::instance() {
  static HistoryService service(PreferencesService::instance(), ApiService::instance(), ConfigService::instance());
  return service;
}

// Starting with a done completion lets the first queued operation run at once.
HistoryService::HistoryService(PreferencesService& preferences, ApiService& api, ConfigService& config)
    : _preferences(preferences), _api(api), _config(config) {
  _lastInQueue.complete();
}

// The new completion becomes the tail before waiting, so a call made during the wait chains behind
// this one, and operations run in call order. `mine` completes even when the operation throws, so
// one failure does not stall the queue. The error goes back to this caller only.
QCoro::Task<void> HistoryService::_inTurn(std::function<QCoro::Task<void>()> operation) {
  Completion<> previous = _lastInQueue;
  Completion<> mine;
  _lastInQueue = mine;
  co_await previous;
  std::exception_ptr error;
  try {
    co_await operation();
  } catch (...) {
    error = std::current_exception();
  }
  mine.complete();
  if (error) std::rethrow_exception(error);
}

// A missing key gives an empty list that is not marked unreadable. A parse error, a non-array
// value or any entry that fails to convert empties the whole list and marks it unreadable.
QCoro::Task<HistoryService::StoredHistory> HistoryService::_readHistory() {
  co_await _preferences._ensureInitialized();
  StoredHistory result;
  try {
    const auto text = _preferences.store()->getString(historyKey());
    if (!text) co_return result;
    const QByteArray bytes = text->toUtf8();
    const Json array = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    if (!array.is_array()) throw std::invalid_argument("The stored call history is not a JSON array");
    for (const auto& item : array) result.entries.append(CallHistoryEntry::fromJson(item));
    sortNewestFirst(result.entries);
  } catch (const std::exception& error) {
    TLOG(lcHistory, QStringLiteral("Error loading call history: ") + describe(error));
    result.entries.clear();
    result.unreadable = true;
  }
  co_return result;
}

// Uses the raw stored value rather than its text form, and overwrites any earlier copy. Does
// nothing when the key is absent.
void HistoryService::_keepUnreadableAside() {
  const auto raw = _preferences.store()->get(historyKey());
  if (!raw) return;
  _preferences.store()->set(QString::fromLatin1(kUnreadableHistoryKey), *raw);
  TLOG(lcHistory, QStringLiteral("Unreadable call history kept under ") + QString::fromLatin1(kUnreadableHistoryKey));
}

// Not queued through _inTurn, so it returns whatever is stored at that moment.
QCoro::Task<QList<CallHistoryEntry>> HistoryService::getHistory() {
  StoredHistory stored = co_await _readHistory();
  co_return std::move(stored.entries);
}

// Replaces the whole stored text with the given entries in their given order, without re-sorting.
QCoro::Task<void> HistoryService::_saveHistory(QList<CallHistoryEntry> entries) {
  TLOG(lcHistory, QStringLiteral("=== Saving History ==="));
  TLOG(lcHistory, QStringLiteral("Number of entries: ") + QString::number(entries.size()));
  for (const auto& entry : entries) {
    TLOG(lcHistory, QStringLiteral("Entry email: ") + entry.username);
    TLOG(lcHistory, QStringLiteral("Has contact: ") + boolText(entry.contact.has_value()));
    TLOG(lcHistory, QStringLiteral("Has avatar: ") + boolText(entry.contact && entry.contact->avatarPath));
  }
  Json array = Json::array();
  for (const auto& entry : entries) array.push_back(entry.toJson());
  TLOG(lcHistory, QStringLiteral("=== JSON Conversion ==="));
  TLOG(lcHistory, QStringLiteral("JSON entries: ") + QString::number(array.size()));
  const QString text = QString::fromStdString(array.dump());
  TLOG(lcHistory, QStringLiteral("JSON string length: ") + QString::number(text.size()));
  co_await _preferences._ensureInitialized();
  _preferences.store()->setString(historyKey(), text);
}

QCoro::Task<void> HistoryService::updateHistory(QString username, QDateTime callTime, bool wasAnswered,
                                                std::optional<QString> avatarPath, std::optional<AppContact> contact) {
  // Named first: g++ 12 destroys a capturing temporary inside co_await twice.
  std::function<QCoro::Task<void>()> operation = [this, username, callTime, wasAnswered, avatarPath, contact]() {
    return _updateHistoryNow(username, callTime, wasAnswered, avatarPath, contact);
  };
  co_await _inTurn(std::move(operation));
}

QCoro::Task<void> HistoryService::_updateHistoryNow(QString username, QDateTime callTime, bool wasAnswered,
                                                    std::optional<QString> avatarPath, std::optional<AppContact> contact) {
  TLOG(lcHistory, QStringLiteral("=== Updating History ==="));
  TLOG(lcHistory, QStringLiteral("Username: ") + username);
  TLOG(lcHistory, QStringLiteral("Contact present: ") + boolText(contact.has_value()));
  TLOG(lcHistory, QStringLiteral("Avatar path provided: ") + orNull(avatarPath));

  StoredHistory stored = co_await _readHistory();
  QList<CallHistoryEntry>& entries = stored.entries;
  // Peers are matched without regard to letter case.
  const QString key = username.toLower();
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&key](const CallHistoryEntry& e) { return e.username.toLower() == key; });
  // An unknown peer gets a new entry with no contact, so only the avatar-only branch below can
  // create a contact for it.
  const CallHistoryEntry existing = found != entries.end() ? *found : CallHistoryEntry(username, callTime, wasAnswered);

  // An explicit contact wins, with avatarPath replacing its own avatar when given. Otherwise the
  // existing contact takes avatarPath through copyWith. Otherwise a bare avatar produces a contact
  // named after the user, with a colour index from stableStringHash. With none of these the entry
  // has no contact.
  std::optional<AppContact> chosen;
  if (contact) {
    chosen = AppContact(contact->name, contact->username, contact->colorIndex, avatarPath ? avatarPath : contact->avatarPath);
  } else if (existing.contact) {
    chosen = existing.contact->copyWith(avatarPath);
  } else if (avatarPath) {
    chosen = AppContact(username, username, stableStringHash(username), avatarPath);
  }

  TLOG(lcHistory, QStringLiteral("=== Final Contact Info ==="));
  TLOG(lcHistory, QStringLiteral("Final contact present: ") + boolText(chosen.has_value()));
  if (chosen) {
    TLOG(lcHistory, QStringLiteral("Contact name: ") + chosen->name);
    TLOG(lcHistory, QStringLiteral("Avatar path: ") + orNull(chosen->avatarPath));
  }

  // Every case variant of the user is removed before the new entry goes to the front. The entry is
  // saved first even if callTime is older, and the next read sorts it into place.
  entries.removeIf([&key](const CallHistoryEntry& e) { return e.username.toLower() == key; });
  entries.prepend(CallHistoryEntry(username, callTime, wasAnswered, chosen));
  // Copied aside before the save, because the save overwrites the unreadable value.
  if (stored.unreadable) _keepUnreadableAside();
  co_await _saveHistory(entries);
}

QCoro::Task<void> HistoryService::deleteEntry(QString username) {
  std::function<QCoro::Task<void>()> operation = [this, username]() { return _deleteEntryNow(username); };
  co_await _inTurn(std::move(operation));
}

QCoro::Task<void> HistoryService::_deleteEntryNow(QString username) {
  StoredHistory stored = co_await _readHistory();
  // Exact comparison here, unlike the case-insensitive match in updates and merges.
  stored.entries.removeIf([&username](const CallHistoryEntry& e) { return e.username == username; });
  if (stored.unreadable) _keepUnreadableAside();
  co_await _saveHistory(stored.entries);
}

QCoro::Task<void> HistoryService::clearHistory() {
  co_await _inTurn([this]() { return _clearHistoryNow(); });
}

// Removes the key outright. Any copy already kept under kUnreadableHistoryKey stays.
QCoro::Task<void> HistoryService::_clearHistoryNow() {
  co_await _preferences._ensureInitialized();
  _preferences.store()->remove(historyKey());
}

QCoro::Task<void> HistoryService::syncWithServer() {
  co_await _inTurn([this]() { return _syncWithServerNow(); });
}

// Any failure, whether in fetching, response shape, entry conversion, reading or saving, lands in
// the catch blocks below. Because the save comes last, a failure before it leaves the stored
// history untouched. The token is read here only for the log.
QCoro::Task<void> HistoryService::_syncWithServerNow() {
  TLOG(lcHistory, QStringLiteral("=== Starting Call History Sync with Server ==="));
  std::optional<QString> failure;
  try {
    const auto token = co_await _preferences.getAuthToken();
    TLOG(lcHistory, QStringLiteral("Auth token available: ") + boolText(token.has_value()));
    TLOG(lcHistory, QStringLiteral("Making API call to fetch call history..."));
    const Json response = co_await _api.getCallHistory();
    QStringList keys;
    for (const auto& item : response.items()) keys.append(QString::fromStdString(item.key()));
    TLOG(lcHistory, QStringLiteral("Server response received: (") + keys.join(QStringLiteral(", ")) + QLatin1Char(')'));

    // The response must look like {"data": {"history": [...]}}. One malformed entry aborts the
    // whole sync.
    const Json& data = memberOf(response, "data");
    if (!data.is_object()) throw std::invalid_argument("The response has no \"data\" object");
    const Json& history = memberOf(data, "history");
    if (!history.is_array()) throw std::invalid_argument("The response has no \"history\" list");
    TLOG(lcHistory, QStringLiteral("Received ") + QString::number(history.size()) + QStringLiteral(" entries from server"));
    QList<CallHistoryEntry> server;
    for (const auto& item : history) server.append(_convertServerEntryToLocal(item));

    StoredHistory local = co_await _readHistory();
    TLOG(lcHistory, QStringLiteral("Local history entries: ") + QString::number(local.entries.size()));
    const QList<CallHistoryEntry> merged = _mergeHistories(server, local.entries);
    if (local.unreadable) _keepUnreadableAside();
    co_await _saveHistory(merged);
    TLOG(lcHistory, QStringLiteral("Successfully synced call history. Total entries: ") + QString::number(merged.size()));
  } catch (const std::exception& error) {
    failure = describe(error);
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  if (failure) {
    TLOG(lcHistory, QStringLiteral("ERROR syncing call history with server: ") + *failure);
    // C++ exceptions carry no trace of where they were thrown.
    TLOG(lcHistory, QStringLiteral("Stack trace: (not available)"));
  }
}

// username and lastCallTime must be texts. A missing or empty avatarPath gives an entry with no
// contact.
CallHistoryEntry HistoryService::_convertServerEntryToLocal(const Json& server) const {
  if (!server.is_object()) throw std::invalid_argument("A server history entry is not a JSON object");
  const Json& name = memberOf(server, "username");
  if (!name.is_string()) throw std::invalid_argument("\"username\" of a server entry is not a text");
  const QString username = QString::fromStdString(name.get<std::string>());
  const Json& time = memberOf(server, "lastCallTime");
  if (!time.is_string()) throw std::invalid_argument("\"lastCallTime\" of a server entry is not a text");
  const QDateTime lastCallTime = parseIsoDateTime(QString::fromStdString(time.get<std::string>()));

  const Json& answered = memberOf(server, "wasAnswered");
  bool wasAnswered = false;
  if (answered.is_boolean()) {
    wasAnswered = answered.get<bool>();
  } else if (answered.is_number_integer()) {
    // Only the integer 1 counts as answered, so 0 or 2 give false. The value is compared in the
    // signed or unsigned type it is held in, and floats or texts throw below.
    wasAnswered = !answered.is_number_unsigned() ? answered.get<std::int64_t>() == 1 : answered.get<std::uint64_t>() == 1;
  } else {
    throw std::invalid_argument("\"wasAnswered\" of a server entry is neither a bool nor an integer");
  }

  std::optional<AppContact> contact;
  const Json& path = memberOf(server, "avatarPath");
  if (path.is_string() && !path.get<std::string>().empty()) {
    // The server path is resolved against the web base URL before it is stored as the avatar.
    const QString url = resolveAvatarUrl(QString::fromStdString(path.get<std::string>()), _config.webBaseUrl());
    contact = AppContact(username, username, stableStringHash(username), url);
  }
  return CallHistoryEntry(username, lastCallTime, wasAnswered, contact);
}

// Server entries come first, with a repeated server name replacing the earlier entry in its slot.
// Local-only peers are appended. For a peer on both sides, time and answered flag come from the
// server. The contact is taken from whichever side has one. A local contact whose name equals its
// username yields to the server's. Otherwise the local name and colour are kept with the server
// avatar when present. Example: local "Ann"/"ann1" with "a.png" and a server entry with "s.png"
// give "Ann" with "s.png".
QList<CallHistoryEntry> HistoryService::_mergeHistories(const QList<CallHistoryEntry>& server,
                                                        const QList<CallHistoryEntry>& local) const {
  // Insertion-ordered map from lower-case user name to entry.
  std::vector<CallHistoryEntry> merged;
  QHash<QString, size_t> slots;
  for (const auto& entry : server) {
    const QString key = entry.username.toLower();
    auto slot = slots.constFind(key);
    if (slot == slots.constEnd()) {
      slots.insert(key, merged.size());
      merged.push_back(entry);
    } else {
      merged[*slot] = entry;  // a later server entry wins and keeps the earlier position
    }
  }
  for (const auto& entry : local) {
    const QString key = entry.username.toLower();
    auto slot = slots.constFind(key);
    if (slot == slots.constEnd()) {
      slots.insert(key, merged.size());
      merged.push_back(entry);
      continue;
    }
    const CallHistoryEntry& fromServer = merged[*slot];
    std::optional<AppContact> contact;
    if (!entry.contact) {
      contact = fromServer.contact;
    } else if (!fromServer.contact) {
      contact = entry.contact;
    } else if (entry.contact->name == entry.contact->username) {
      contact = fromServer.contact;
    } else {
      contact = AppContact(entry.contact->name, entry.contact->username, entry.contact->colorIndex,
                           fromServer.contact->avatarPath ? fromServer.contact->avatarPath : entry.contact->avatarPath);
    }
    // The merged entry keeps the server's spelling of the user name.
    merged[*slot] = CallHistoryEntry(fromServer.username, fromServer.lastCallTime, fromServer.wasAnswered, contact);
  }
  QList<CallHistoryEntry> result(merged.begin(), merged.end());
  sortNewestFirst(result);
  return result;
}

}  // namespace tavrello

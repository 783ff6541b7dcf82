/*
 * Keeps account identity, the auth token and pending-call details in the process-wide key-value
 * store that openSharedPreferencesStore opens once. init opens that store through the injected
 * opener and builds the secret store over it. Every asynchronous accessor first awaits
 * _ensureInitialized, so the first call made before init starts the initialisation itself, while
 * the synchronous avatar methods throw instead. The auth token goes through the secret store
 * behind an in-memory cache ordered by a generation counter; every other value is read or written
 * directly on the store.
 */
#include "core/services/preferences_service.h"

#include "core/services/config_service.h"
#include "core/services/preferences_keys.h"
#include "platform/app_paths.h"
#include "platform/key_value_store.h"
#include "platform/log.h"
#include "platform/secret_store.h"

#include <stdexcept>

namespace tavrello {
namespace {
// Log text for an absent value, so an absent key and a stored literal "null" log the same.
QString orNull(const std::optional<QString>& value) { return value.value_or(QStringLiteral("null")); }

QString describe(const std::exception& error) { return QString::fromStdString(error.what()); }
}  // namespace

QCoro::Task<std::shared_ptr<KeyValueStore>> openSharedPreferencesStore() {
  static std::shared_ptr<KeyValueStore> shared;
  // Opened on the first call only; each later call gets the same object, and a null result leaves
  // this empty so the next call tries to open again.
  if (!shared) {
    auto opened = JsonFileKeyValueStore::open(paths::preferencesFile());
    // A non-empty set-aside path means the file could not be read and was kept under that name.
    if (!opened.setAsidePath.isEmpty()) {
      TLOG(lcConfig, QStringLiteral("Preferences file could not be read; it was kept as ") + opened.setAsidePath);
    }
    shared = std::move(opened.store);
  }
  // A copy: g++ 12 moves from a variable named in co_return, static or not, which left every
  // later caller with a second store over the same file (each write dropping the other's keys).
  std::shared_ptr<KeyValueStore> store = shared;
  co_return store;
}

PreferencesService& PreferencesService::instance() {
  // Built on first use with the shared store opener, the platform secret store and the
  // configuration singleton.
  static PreferencesService service(openSharedPreferencesStore, SecretStore::createPlatform, ConfigService::instance());
  return service;
}

PreferencesService::PreferencesService(StoreOpener opener, SecretStoreFactory secrets, ConfigService& config)
    : _opener(std::move(opener)), _secretFactory(std::move(secrets)), _config(config) {}

QCoro::Task<void> PreferencesService::init() {
  if (_initialized) {
    TLOG(lcConfig, QStringLiteral("PreferencesService already initialized"));
    co_return;
  }
  // A second call made while another is suspended waits for that call's outcome rather than
  // opening a second store.
  if (_initializing && _pendingInit) {
    TLOG(lcConfig, QStringLiteral("PreferencesService initialization already in progress, waiting..."));
    // A copy, because the first call resets _pendingInit before it completes or fails its own
    // copy.
    auto pending = *_pendingInit;
    co_await pending;
    co_return;
  }
  // Both are set before the first await, so a call that arrives while the opener is suspended sees
  // them and waits.
  _initializing = true;
  _pendingInit.emplace();
  auto pending = *_pendingInit;
  TLOG(lcConfig, QStringLiteral("Initializing PreferencesService..."));
  // Only recorded in the handler; the clean-up, the notification of waiters and the rethrow all
  // run after it.
  std::exception_ptr failure;
  try {
    auto store = co_await _opener();
    // A null store counts as a failure, like an exception from the opener.
    if (!store) throw std::runtime_error("The preferences store could not be opened");
    _store = std::move(store);
    // The secret store is built over the store that was just opened.
    _secrets = _secretFactory(_store);
  } catch (const std::exception& error) {
    TLOG(lcConfig, QStringLiteral("Error initializing PreferencesService: ") + describe(error));
    failure = std::current_exception();
  }
  if (failure) {
    // Cleared so that a later call starts over: waiters receive the same exception through fail,
    // and the first caller receives it through the rethrow.
    _initialized = false;
    _initializing = false;
    _pendingInit.reset();
    pending.fail(failure);
    std::rethrow_exception(failure);
  }
  _initialized = true;
  TLOG(lcConfig, QStringLiteral("PreferencesService initialized successfully"));
  _initializing = false;
  _pendingInit.reset();
  // Waiters resume only after _initialized is true, so none of them sees a half-done state.
  pending.complete();
}

QCoro::Task<void> PreferencesService::_ensureInitialized() {
  // Skips only once init has succeeded; while it is in progress, init itself makes the caller
  // wait.
  if (!_initialized) {
    TLOG(lcConfig, QStringLiteral("PreferencesService not initialized, initializing now..."));
    co_await init();
  }
}

QCoro::Task<std::optional<QString>> PreferencesService::getAuthToken() {
  co_await _ensureInitialized();
  // A copy: QCoro's co_return moves from what it is given, even a member.
  if (_authToken) co_return std::optional<QString>(_authToken);
  // Taken before the read so that a save or clear finishing during it can be detected: if the
  // generation was 3 here and a save raised it to 4, the value just read is returned but not
  // cached.
  const quint64 generation = _authTokenGeneration;
  std::optional<QString> token = co_await _secrets->read(QString::fromLatin1(prefkeys::kAuthToken));
  if (token && generation == _authTokenGeneration) _authToken = token;
  co_return token;
}

QCoro::Task<void> PreferencesService::saveAuthToken(QString token) {
  co_await _ensureInitialized();
  // The comparison is against the cache only; with an empty cache every call writes.
  if (_authToken == token) co_return;  // the store holds it already
  const quint64 generation = ++_authTokenGeneration;
  // Dropped before the write, so reads made during the await go to the secret store instead of
  // returning the old token.
  _authToken.reset();
  co_await _secrets->write(QString::fromLatin1(prefkeys::kAuthToken), token);
  // Cached only if no later save or clear has raised the generation while this write was in
  // flight.
  if (generation == _authTokenGeneration) _authToken = token;
}

QCoro::Task<std::optional<QString>> PreferencesService::getUserId() {
  co_await _ensureInitialized();
  co_return _store->getString(QString::fromLatin1(prefkeys::kUserId));
}

QCoro::Task<void> PreferencesService::saveUserId(QString id) {
  co_await _ensureInitialized();
  _store->setString(QString::fromLatin1(prefkeys::kUserId), id);
}

QCoro::Task<std::optional<QString>> PreferencesService::getUsername() {
  co_await _ensureInitialized();
  co_return _store->getString(QString::fromLatin1(prefkeys::kUsername));
}

QCoro::Task<void> PreferencesService::saveUsername(QString username) {
  co_await _ensureInitialized();
  _store->setString(QString::fromLatin1(prefkeys::kUsername), username);
}

// Synchronous: throws logic_error when init has not yet opened the store.
std::optional<QString> PreferencesService::getAvatarUrl() const {
  if (!_store) throw std::logic_error("PreferencesService is not initialized");
  auto path = _store->getString(QString::fromLatin1(prefkeys::kAvatarUrl));
  if (!path) return std::nullopt;
  // No separator is added: with base B and stored path "/a.png" the result is B + "/a.png".
  return _config.webBaseUrl() + *path;
}

void PreferencesService::saveAvatarUrl(std::optional<QString> path) {
  if (!_store) throw std::logic_error("PreferencesService is not initialized");
  // An absent path removes the key, so getAvatarUrl then returns nullopt rather than the bare base
  // URL.
  if (!path) {
    _store->remove(QString::fromLatin1(prefkeys::kAvatarUrl));
  } else {
    _store->setString(QString::fromLatin1(prefkeys::kAvatarUrl), *path);
  }
}

QCoro::Task<void> PreferencesService::setLogged(QString key, QString value, QString before, QString after) {
  // Logged before initialisation, so the message appears even when init then fails.
  TLOG(lcConfig, before + value);
  co_await _ensureInitialized();
  _store->setString(key, value);
  TLOG(lcConfig, after);
}

QCoro::Task<std::optional<QString>> PreferencesService::getLogged(QString key, QString label) {
  co_await _ensureInitialized();
  auto value = _store->getString(key);
  TLOG(lcConfig, label + orNull(value));
  co_return value;
}

// The three setters and three getters below differ only in key and log text.
QCoro::Task<void> PreferencesService::setPendingCallSessionId(QString id) {
  co_await setLogged(QString::fromLatin1(prefkeys::kPendingCallSessionId), id,
                     QStringLiteral("Setting pending call session ID: "),
                     QStringLiteral("Successfully set pending call session ID"));
}

QCoro::Task<void> PreferencesService::setPendingCallcallerUsername(QString username) {
  co_await setLogged(QString::fromLatin1(prefkeys::kPendingCallCallerUsername), username,
                     QStringLiteral("Setting pending call caller username: "),
                     QStringLiteral("Successfully set pending call caller username"));
}

QCoro::Task<void> PreferencesService::setPendingCallcallerAvatar(QString avatar) {
  co_await setLogged(QString::fromLatin1(prefkeys::kPendingCallCallerAvatar), avatar,
                     QStringLiteral("Setting pending call caller avatar: "),
                     QStringLiteral("Successfully set pending call caller avatar"));
}

QCoro::Task<std::optional<QString>> PreferencesService::getPendingCallSessionId() {
  co_return co_await getLogged(QString::fromLatin1(prefkeys::kPendingCallSessionId),
                               QStringLiteral("Retrieved pending call session ID: "));
}

QCoro::Task<std::optional<QString>> PreferencesService::getPendingCallcallerUsername() {
  co_return co_await getLogged(QString::fromLatin1(prefkeys::kPendingCallCallerUsername),
                               QStringLiteral("Retrieved pending call caller username: "));
}

QCoro::Task<std::optional<QString>> PreferencesService::getPendingCallcallerAvatar() {
  co_return co_await getLogged(QString::fromLatin1(prefkeys::kPendingCallCallerAvatar),
                               QStringLiteral("Retrieved pending call caller avatar: "));
}

// Removes the session id and caller username keys.
QCoro::Task<void> PreferencesService::clearPendingCallState() {
  TLOG(lcConfig, QStringLiteral("Clearing pending call state"));
  co_await _ensureInitialized();
  _store->remove(QString::fromLatin1(prefkeys::kPendingCallSessionId));
  _store->remove(QString::fromLatin1(prefkeys::kPendingCallCallerUsername));
  TLOG(lcConfig, QStringLiteral("Successfully cleared pending call state"));
}

// Any key, logged together with its value or "null".
QCoro::Task<std::optional<QString>> PreferencesService::getString(QString key) {
  co_await _ensureInitialized();
  auto value = _store->getString(key);
  TLOG(lcConfig, QStringLiteral("Retrieved string value for key: ") + key + QStringLiteral(": ") + orNull(value));
  co_return value;
}

QCoro::Task<void> PreferencesService::setString(QString key, QString value) {
  TLOG(lcConfig, QStringLiteral("Setting string value for key: ") + key);
  co_await _ensureInitialized();
  _store->setString(key, value);
  TLOG(lcConfig, QStringLiteral("Successfully set string value for key: ") + key);
}

QCoro::Task<void> PreferencesService::remove(QString key) {
  TLOG(lcConfig, QStringLiteral("Removing value for key: ") + key);
  co_await _ensureInitialized();
  _store->remove(key);
  TLOG(lcConfig, QStringLiteral("Successfully removed value for key: ") + key);
}

// Clears the plain store first, then invalidates the cached token before awaiting the secret
// removal.
QCoro::Task<void> PreferencesService::clear() {
  co_await _ensureInitialized();
  _store->clear();
  // Raising the generation stops a read still in flight from caching the token that is being
  // removed.
  ++_authTokenGeneration;
  _authToken.reset();
  co_await _secrets->remove(QString::fromLatin1(prefkeys::kAuthToken));
}

}  // namespace tavrello

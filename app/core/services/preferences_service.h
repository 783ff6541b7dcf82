#pragma once

#include "core/util/async.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tavrello {

class ConfigService;
class KeyValueStore;
class SecretStore;

// Opens the preferences store; may fail (throws).
using StoreOpener = std::function<QCoro::Task<std::shared_ptr<KeyValueStore>>()>;

// The process-wide preferences file (one store object for the whole process).
QCoro::Task<std::shared_ptr<KeyValueStore>> openSharedPreferencesStore();

// Account data and pending-call state kept in the preferences store.
class PreferencesService {
 public:
  using SecretStoreFactory = std::function<std::shared_ptr<SecretStore>(std::shared_ptr<KeyValueStore>)>;

  static PreferencesService& instance();
  PreferencesService(StoreOpener opener, SecretStoreFactory secrets, ConfigService& config);

  QCoro::Task<void> init();
  QCoro::Task<void> _ensureInitialized();
  bool isInitialized() const { return _initialized; }

  QCoro::Task<std::optional<QString>> getAuthToken();
  QCoro::Task<void> saveAuthToken(QString token);
  QCoro::Task<std::optional<QString>> getUserId();
  QCoro::Task<void> saveUserId(QString id);
  QCoro::Task<std::optional<QString>> getUsername();
  QCoro::Task<void> saveUsername(QString username);

  // Need the service initialised already (they throw otherwise).
  std::optional<QString> getAvatarUrl() const;
  void saveAvatarUrl(std::optional<QString> path);

  QCoro::Task<void> setPendingCallSessionId(QString id);
  QCoro::Task<void> setPendingCallcallerUsername(QString username);
  QCoro::Task<void> setPendingCallcallerAvatar(QString avatar);
  QCoro::Task<std::optional<QString>> getPendingCallSessionId();
  QCoro::Task<std::optional<QString>> getPendingCallcallerUsername();
  QCoro::Task<std::optional<QString>> getPendingCallcallerAvatar();
  QCoro::Task<void> clearPendingCallState();

  QCoro::Task<std::optional<QString>> getString(QString key);
  QCoro::Task<void> setString(QString key, QString value);
  QCoro::Task<void> remove(QString key);
  // Every key of the store, the protected token included.
  QCoro::Task<void> clear();

  // The open store (null before initialisation).
  std::shared_ptr<KeyValueStore> store() const { return _store; }

 private:
  QCoro::Task<void> setLogged(QString key, QString value, QString before, QString after);
  QCoro::Task<std::optional<QString>> getLogged(QString key, QString label);

  StoreOpener _opener;
  SecretStoreFactory _secretFactory;
  ConfigService& _config;
  bool _initialized = false;
  bool _initializing = false;
  std::shared_ptr<KeyValueStore> _store;
  std::shared_ptr<SecretStore> _secrets;
  // The auth token as last read from or written to the secret store: each keyring round trip
  // takes tens of milliseconds, and a start-up reads the token three times. Never an absent
  // token (a read that failed may succeed later). The generation orders reads after writes.
  std::optional<QString> _authToken;
  quint64 _authTokenGeneration = 0;
  std::optional<Completion<>> _pendingInit;
};

}  // namespace tavrello

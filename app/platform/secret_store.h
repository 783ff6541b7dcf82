#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace tavrello {

class KeyValueStore;

// Secrets protected for the current OS user. Any failure to read or unprotect reads as absent;
// a failed write throws. Secrets are never kept in the clear.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  virtual QCoro::Task<void> remove(QString key) = 0;

  // Windows: DPAPI, the protected bytes kept in `store`; Linux: the Secret Service keychain.
  static std::shared_ptr<SecretStore> createPlatform(std::shared_ptr<KeyValueStore> store);
};

}  // namespace tavrello

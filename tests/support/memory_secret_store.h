#pragma once

#include "platform/secret_store.h"

#include <QHash>

namespace tavrello::testing {

// Secrets kept in memory, for tests that must not touch the keychain.
class MemorySecretStore final : public SecretStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    auto it = values.constFind(key);
    if (it == values.constEnd()) co_return std::nullopt;
    co_return *it;
  }
  QCoro::Task<void> write(QString key, QString value) override {
    values.insert(key, value);
    co_return;
  }
  QCoro::Task<void> remove(QString key) override {
    values.remove(key);
    co_return;
  }

  QHash<QString, QString> values;
};

}  // namespace tavrello::testing

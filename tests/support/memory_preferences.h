#pragma once

#include "core/services/preferences_service.h"
#include "platform/key_value_store.h"
#include "platform/secret_store.h"

#include <memory>

namespace tavrello::testing {

// The preferences service over stores the test holds in memory (no file, no keychain).
inline PreferencesService preferencesOver(std::shared_ptr<KeyValueStore> store, std::shared_ptr<SecretStore> secrets,
                                          ConfigService& config) {
  return PreferencesService(
      [store]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return store; },
      [secrets](std::shared_ptr<KeyValueStore>) { return secrets; }, config);
}

}  // namespace tavrello::testing

/*
 * Builds one isolated backend per test. The env text points the API base at the loopback HTTP
 * fixture and feeds the config. The API client and history service are then created over in-memory
 * preferences, a fake device and a virtual clock. Tests seed the account and stored history
 * through the shared stores and read the raw stored text back.
 */
#pragma once

#include "printers.h"

#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/history_service.h"
#include "core/services/preferences_keys.h"
#include "core/services/preferences_service.h"
#include "core/util/env_file.h"
#include "fake_device_info.h"
#include "http_fixture.h"
#include "log_capture.h"
#include "memory_preferences.h"
#include "memory_secret_store.h"
#include "platform/key_value_store.h"
#include "run_task.h"
#include "virtual_clock.h"

#include <memory>

namespace tavrello::testing {

// The backend client and the history store wired to in-memory preferences, a fake device and a
// recording HTTP server on loopback.
struct BackendHarness {
  // The body runs after every field is built, so env is filled only here, and api and history are
  // created after it. History is handed the already built *api. A nonzero apiPort replaces the
  // fixture's port in the base URL.
  explicit BackendHarness(quint16 apiPort = 0) {
    env.loadFromText(QStringLiteral("API_BASE_URL=http://127.0.0.1:%1/api\nWEB_BASE_URL=https://web.test\n")
                         .arg(apiPort ? apiPort : http.port()));
    api = std::make_unique<ApiService>(config, preferences, device, clock);
    history = std::make_unique<HistoryService>(preferences, *api, config);
  }

  // Only the values given are written, and the token goes to the secret store rather than the
  // key-value store.
  void setAccount(std::optional<QString> userId, std::optional<QString> username, std::optional<QString> token) {
    if (userId) store->setString(QString::fromLatin1(prefkeys::kUserId), *userId);
    if (username) store->setString(QString::fromLatin1(prefkeys::kUsername), *username);
    if (token) secrets->values.insert(QString::fromLatin1(prefkeys::kAuthToken), *token);
  }

  std::optional<QString> storedHistory() const { return store->getString(QString::fromLatin1(prefkeys::kCallHistory)); }
  void setStoredHistory(const QString& text) { store->setString(QString::fromLatin1(prefkeys::kCallHistory), text); }

  // Fields are built in declaration order, so config must follow env, and preferences must follow
  // store, secrets and config.
  LogCapture logs;
  VirtualClock clock;
  HttpFixture http;
  EnvFile env;
  ConfigService config{env};
  std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  PreferencesService preferences = preferencesOver(store, secrets, config);
  FakeDeviceInfo device;
  std::unique_ptr<ApiService> api;
  std::unique_ptr<HistoryService> history;
};

}  // namespace tavrello::testing

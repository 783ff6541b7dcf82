#pragma once

#include "core/services/config_service.h"
#include "core/services/event_bus_service.h"
#include "core/services/preferences_keys.h"
#include "core/services/preferences_service.h"
#include "core/services/websocket_service.h"
#include "core/util/env_file.h"
#include "log_capture.h"
#include "platform/key_value_store.h"
#include "platform/secret_store.h"
#include "run_task.h"
#include "virtual_clock.h"
#include "ws_fixture.h"

#include "memory_secret_store.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace tavrello::testing {


// The services of the signaling layer over in-memory preferences, a virtual clock and a
// loopback fixture server. The service itself is made by start(), after the test has put
// whatever it needs into the preferences.
struct SignalingEnv {
  SignalingEnv() {
    env.loadFromText(QStringLiteral("WS_URL=%1\nWEB_BASE_URL=https://web.test").arg(server.url()));
  }

  ~SignalingEnv() {
    service.reset();
    VirtualClock::processEvents();
  }

  WebSocketService& start() {
    service = std::make_unique<WebSocketService>(config, preferences, bus, clock);
    runTask(service->whenInitialized());
    return *service;
  }

  // Registers and waits (real time, bounded) for the reply the fixture is scripted to give.
  void registerAs(const QString& name) {
    auto task = service->registerUser(name);
    ASSERT_TRUE(WsFixture::waitUntil([&]() { return task.isReady(); })) << "registerUser did not finish";
  }

  void storeString(const char* key, const QString& value) { store->setString(QString::fromLatin1(key), value); }
  std::optional<QString> storedString(const char* key) const { return store->getString(QString::fromLatin1(key)); }

  VirtualClock clock;
  LogCapture log;
  WsFixture server;
  EnvFile env;
  ConfigService config{env};
  std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  PreferencesService preferences{
      [store = store]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return store; },
      [secrets = secrets](std::shared_ptr<KeyValueStore>) -> std::shared_ptr<SecretStore> { return secrets; }, config};
  EventBusService bus{preferences};
  std::unique_ptr<WebSocketService> service;
};

}  // namespace tavrello::testing

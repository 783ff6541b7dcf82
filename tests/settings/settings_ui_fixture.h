/*
 * Provides a gtest fixture that builds a real SettingsService over an in-memory key-value store
 * and a fake start-on-login entry, plus a TTSService over a fake speech engine factory and a
 * virtual clock. A shown Navigator hosts the screens under test. SetUp makes tts the settings'
 * speech listener and runs init to completion before any test body. Member order matters: settings
 * captures store and startOnLogin, and tts takes settings and clock, so these are declared
 * earlier. Tests find widgets by accessible name, settle to drain pending events, and reload to
 * reread what was stored.
 */
#pragma once

// The settings screens over real settings kept in memory, a fake speech engine and virtual time.

#include "core/services/settings_service.h"
#include "core/services/tts_service.h"
#include "fake_speech_engine.h"
#include "log_capture.h"
#include "platform/key_value_store.h"
#include "platform/start_on_login.h"
#include "run_task.h"
#include "ui/navigation/navigator.h"
#include "virtual_clock.h"

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace tavrello::testing {

// The start-on-login entry in memory; records each command that writes it.
class FakeStartOnLogin final : public StartOnLogin {
 public:
  // The entry counts as present when stdoutText is non-empty; otherwise the result stays default.
  QCoro::Task<CommandResult> check() override {
    CommandResult result;
    if (present) result.stdoutText = QStringLiteral("Tavrello");
    co_return result;
  }
  QString updateCommand(bool enable) const override { return enable ? QStringLiteral("add") : QStringLiteral("remove"); }
  // updates keeps every call in order, and present follows the last one, so a later check sees it.
  QCoro::Task<CommandResult> update(bool enable) override {
    updates << enable;
    present = enable;
    co_return CommandResult{};
  }
  bool present = false;
  QList<bool> updates;
};

// The first descendant of `root` of type T whose accessible name is `name`.
template <typename T = QWidget>
T* byName(QWidget* root, const QString& name) {
  // findChildren searches all descendants recursively and the first match in its order wins.
  // Returns nullptr when none matches.
  for (T* w : root->findChildren<T*>()) {
    if (w->accessibleName() == name) return w;
  }
  return nullptr;
}

inline bool shown(QWidget* root, const QString& name) {
  QWidget* w = byName(root, name);
  // isVisibleTo(root) ignores whether root itself is shown, so a row the tab hides counts as
  // hidden even on an unshown screen. A missing widget also counts as not shown.
  return w && w->isVisibleTo(root);
}

class SettingsUiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.setSpeechListener(&tts);
    runTask(settings.init());
    navigator.resize(420, 820);
    navigator.show();
  }
  // Drains events so deferred work finishes before the members are destroyed.
  void TearDown() override { VirtualClock::processEvents(); }

  // Rereads the settings from the store, so a test can confirm a change was persisted and not only
  // held in memory.
  void reload() { runTask(settings._loadSettings()); }
  void settle() {
    // Three passes, so events posted while earlier events were handled are processed too.
    for (int i = 0; i < 3; ++i) VirtualClock::processEvents();
  }

  VirtualClock clock;
  LogCapture log;
  std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
  std::shared_ptr<FakeStartOnLogin> startOnLogin = std::make_shared<FakeStartOnLogin>();
  SettingsService settings{[store = store]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return store; },
                           startOnLogin};
  FakeSpeechEngineFactory engines;
  TTSService tts{settings, engines.function(), clock};
  Navigator navigator;
};

}  // namespace tavrello::testing

/*
 * Tests SettingsService over an in-memory store that records the order of writes, and a fake
 * start-on-login adapter whose state and failure the tests set directly. The fixture's load()
 * builds a service around the shared store and runs init to completion. Calling load() again
 * therefore acts as a restart over the same stored data. The log capture lets tests check the
 * messages the service writes on errors and startup changes.
 */
#include "core/services/preferences_keys.h"
#include "core/services/settings_service.h"
#include "log_capture.h"
#include "platform/key_value_store.h"
#include "platform/start_on_login.h"
#include "run_task.h"

#include <gtest/gtest.h>

namespace tavrello {

namespace {

// Records the order of writes.
class RecordingStore : public MemoryKeyValueStore {
 public:
  // The key is recorded before delegating, so writes lists keys in call order, repeats included.
  void set(const QString& key, StoreValue value) override {
    writes << key;
    MemoryKeyValueStore::set(key, std::move(value));
  }
  QStringList writes;
};

class FakeStartOnLogin : public StartOnLogin {
 public:
  // When broken is set, both calls throw as a missing executable would. Otherwise check returns
  // output text only while enabled is set, and an empty text otherwise.
  QCoro::Task<CommandResult> check() override {
    if (broken) throw std::runtime_error("ProcessException: No such file or directory");
    co_return CommandResult{0, enabled ? QString("\"C:\\Tavrello\\tavrello.exe\"\r\n") : QString(), {}};
  }
  QString updateCommand(bool enable) const override { return enable ? "enable" : "disable"; }
  QCoro::Task<CommandResult> update(bool enable) override {
    if (broken) throw std::runtime_error("ProcessException: No such file or directory");
    enabled = enable;
    co_return CommandResult{};
  }
  bool enabled = false;
  bool broken = false;
};

class SettingsServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<SettingsService> load() {
    auto service = std::make_unique<SettingsService>(
        [this]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return std::shared_ptr<KeyValueStore>(store); }, startOnLogin);
    testing::runTask(service->init());
    return service;
  }

  testing::LogCapture log;
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<FakeStartOnLogin> startOnLogin = std::make_shared<FakeStartOnLogin>();
};

}  // namespace

TEST_F(SettingsServiceTest, FreshStoreGivesDefaultsWithDarkTheme) {
  auto service = load();
  GeneralSettings expected;
  expected.themeMode = ThemeMode::dark;
  EXPECT_EQ(service->generalSettings(), expected);
  EXPECT_EQ(service->chatSettings(), ChatSettings{});
  EXPECT_EQ(service->presetWordsSettings().presetWords.size(), 15);
  EXPECT_EQ(service->presetWordsSettings().presetWords.first(), "👍");
  EXPECT_EQ(service->lastLoggedInUser(), std::nullopt);
}

TEST_F(SettingsServiceTest, ResetGivesSystemThemeUntilTheNextLoad) {
  store->setString(prefkeys::kLastLoggedInUser, "ann");
  store->setInt(prefkeys::kThemeMode, 1);
  auto service = load();
  int notified = 0;
  service->addListener([&] { ++notified; });
  // resetSettings empties the store and notifies the listener once. The in-memory theme becomes
  // system, yet a later load of the emptied store gives dark again.
  testing::runTask(service->resetSettings());
  EXPECT_EQ(service->generalSettings().themeMode, ThemeMode::system);
  EXPECT_EQ(service->lastLoggedInUser(), QString("ann"));  // logout forgets it, not reset
  EXPECT_TRUE(store->keys().isEmpty());
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(load()->generalSettings().themeMode, ThemeMode::dark);
}

TEST_F(SettingsServiceTest, BoldForcesOutlinedInMemoryAndStore) {
  store->setBool(prefkeys::kIsBold, true);
  store->setBool(prefkeys::kIsOutlined, false);
  auto service = load();
  EXPECT_TRUE(service->chatSettings().isOutlined);
  EXPECT_EQ(store->getBool(prefkeys::kIsOutlined), true);

  // The update asks for outlined off with bold on, and the service still keeps outlined on, both
  // in memory and in the store.
  testing::runTask(service->updateChatSettings(service->chatSettings().copyWith({.isOutlined = false, .isBold = true})));
  EXPECT_TRUE(service->chatSettings().isOutlined);
  EXPECT_EQ(store->getBool(prefkeys::kIsOutlined), true);
}

TEST_F(SettingsServiceTest, UnreadableValuesClearTheWholeStore) {
  // Each value is of the wrong type or out of range for its key, and any one of them alone makes
  // init throw away everything.
  const std::vector<std::pair<const char*, StoreValue>> bad = {
      {prefkeys::kThemeMode, qint64(3)},
      {prefkeys::kHistoryTapAction, qint64(-1)},
      {prefkeys::kSilentMode, QString("yes")},
      {prefkeys::kFontSize, QString("32")},
      {prefkeys::kOutlineColor, QString("white")},
  };
  for (const auto& [key, value] : bad) {
    // Each round rebuilds the store with a remembered user, a user id and a valid silentMode
    // before the bad value goes in. The test can then see that all of them are wiped. For the
    // silentMode entry, the bad text overwrites the valid bool.
    store->clear();
    store->setString(prefkeys::kLastLoggedInUser, "ann");
    store->setString(prefkeys::kUserId, "42");
    store->setBool(prefkeys::kSilentMode, true);
    store->set(key, value);
    log.clear();
    auto service = std::make_unique<SettingsService>(
        [this]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return std::shared_ptr<KeyValueStore>(store); },
        startOnLogin);
    int secretsCleared = 0;
    // The clear hook is counted to show that a failed load runs it exactly once.
    service->setClearHook([&]() -> QCoro::Task<void> {
      ++secretsCleared;
      co_return;
    });
    testing::runTask(service->init());
    EXPECT_EQ(secretsCleared, 1) << key;  // the protected token goes too
    EXPECT_TRUE(log.containsPrefix("Error loading settings: ")) << key;
    EXPECT_TRUE(store->keys().isEmpty()) << key;
    EXPECT_EQ(service->lastLoggedInUser(), std::nullopt) << key;
    EXPECT_EQ(service->generalSettings(), GeneralSettings{}) << key;
  }
}

TEST_F(SettingsServiceTest, ColourStoredAsTextLoadsAsTheSameArgb) {
  // The outgoing colour is stored as decimal text and the incoming one as an integer, and both
  // must load as the same ARGB value.
  store->setString(prefkeys::kOutgoingColor, QString::number(0xFF112233u));
  store->setInt(prefkeys::kIncomingColor, 0xFFFF00FF);
  auto service = load();
  EXPECT_EQ(service->chatSettings().outgoingColor, 0xFF112233u);
  EXPECT_EQ(service->chatSettings().incomingColor, 0xFFFF00FFu);
}

TEST_F(SettingsServiceTest, GeneralSettingsAreWrittenInOrderAndReadBack) {
  auto service = load();
  // load() itself may write, so the recorded writes are cleared and only the update's writes are
  // compared.
  store->writes.clear();
  const QDateTime review = QDateTime::fromString("2026-03-04T05:06:07.089", Qt::ISODateWithMs);
  auto changed = service->generalSettings().copyWith(
      {.themeMode = ThemeMode::light, .ttsRate = 0.75, .ttsVoice = QString("Alan"), .lastReviewRequest = review});
  testing::runTask(service->updateGeneralSettings(changed));
  // The update writes every general setting, changed or not, in this fixed order.
  EXPECT_EQ(store->writes, (QStringList{"silentMode", "minimizeOnHangup", "confirmHangup", "confirmCall", "themeMode",
                                        "autoSendDelay", "hapticFeedback", "startOnStartup", "showWelcomeMessage",
                                        "textToSpeech", "ttsRate", "ttsPitch", "ttsVoice", "historyTapAction",
                                        "lastReviewRequest"}));
  EXPECT_EQ(load()->generalSettings(), changed);
}

TEST_F(SettingsServiceTest, StartOnLoginFollowsTheRealState) {
  auto service = load();
  testing::runTask(service->updateGeneralSettings(service->generalSettings().copyWith({.startOnStartup = true})));
  EXPECT_TRUE(service->generalSettings().startOnStartup);
  EXPECT_TRUE(startOnLogin->enabled);
  EXPECT_TRUE(log.contains("Startup setting changed from false to true"));
  EXPECT_TRUE(log.contains("Verification - Startup enabled: true"));

  // Switching the adapter off behind the service's back makes the next load follow the adapter and
  // write false back to the store.
  startOnLogin->enabled = false;  // removed outside the application
  EXPECT_FALSE(load()->generalSettings().startOnStartup);
  EXPECT_EQ(store->getBool(prefkeys::kStartOnStartup), false);
}

TEST_F(SettingsServiceTest, FailingStartOnLoginLeavesTheSettingOff) {
  // With the adapter throwing, both the update and the check after it fail and are logged, and the
  // setting stays false in memory and in the store.
  startOnLogin->broken = true;
  auto service = load();
  testing::runTask(service->updateGeneralSettings(service->generalSettings().copyWith({.startOnStartup = true})));
  EXPECT_FALSE(service->generalSettings().startOnStartup);
  EXPECT_EQ(store->getBool(prefkeys::kStartOnStartup), false);
  EXPECT_TRUE(log.containsPrefix("Error updating startup settings: "));
  EXPECT_TRUE(log.containsPrefix("Error checking startup status: "));
}

TEST_F(SettingsServiceTest, RememberedUserAndListeners) {
  auto service = load();
  int first = 0, second = 0;
  // id is declared before the lambda so that the lambda can capture it by reference and use it to
  // remove itself.
  SettingsService::ListenerId id = 0;
  id = service->addListener([&] {
    ++first;
    service->removeListener(id);  // removing itself does not stop the others
  });
  service->addListener([&] { ++second; });
  // After the first notification the first listener is gone, so only the second listener counts
  // both changes. Setting nullopt removes the key rather than storing an empty value.
  testing::runTask(service->setLastLoggedInUser(QString("ann")));
  EXPECT_EQ(store->getString(prefkeys::kLastLoggedInUser), QString("ann"));
  testing::runTask(service->setLastLoggedInUser(std::nullopt));
  EXPECT_FALSE(store->contains(prefkeys::kLastLoggedInUser));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

}  // namespace tavrello

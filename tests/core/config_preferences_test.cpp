/*
 * Tests ConfigService and PreferencesService against in-memory and slow fake stores, driven by a
 * virtual clock. ConfigService reads each value from its EnvFile at every call, falling back to
 * defaults when a key is absent. PreferencesService opens its key-value store through an injected
 * opener, at most once even when init is called concurrently. It keeps the auth token in a secret
 * store obtained from an injected factory. The file tests use the real keychain and JSON store to
 * show that the token stays out of the preferences file and that all services share one store.
 */
#include "core/services/config_service.h"
#include "core/services/preferences_service.h"
#include "core/util/async.h"
#include "core/util/env_file.h"
#include "log_capture.h"
#include "memory_secret_store.h"
#include "platform/key_value_store.h"
#include "platform/secret_store.h"
#include "run_task.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

namespace tavrello {
using namespace std::chrono_literals;

namespace {


// A keychain whose every call takes 20 ms (virtual) and is counted. A read answers what the
// keychain held when it was asked.
class SlowSecretStore final : public SecretStore {
 public:
  explicit SlowSecretStore(testing::VirtualClock& clock) : _clock(clock) {}
  // The answer is captured before the 20 ms delay, so a write that completes during the delay does
  // not change what this read returns; AReadThatASaveOvertakesIsNotKept relies on this.
  QCoro::Task<std::optional<QString>> read(QString key) override {
    ++reads;
    auto it = values.constFind(key);
    const std::optional<QString> held = it == values.constEnd() ? std::nullopt : std::optional<QString>(*it);
    co_await delay(_clock, std::chrono::milliseconds(20));
    co_return held;
  }
  // Counted at once, but the value lands only after 20 ms of virtual time.
  QCoro::Task<void> write(QString key, QString value) override {
    ++writes;
    co_await delay(_clock, std::chrono::milliseconds(20));
    values.insert(key, value);
  }
  // Removals are not counted.
  QCoro::Task<void> remove(QString key) override {
    co_await delay(_clock, std::chrono::milliseconds(20));
    values.remove(key);
  }

  QHash<QString, QString> values;
  int reads = 0;
  int writes = 0;

 private:
  testing::VirtualClock& _clock;
};

// Builds an EnvFile from literal text without touching the file system.
EnvFile envWith(const QString& text) {
  EnvFile env;
  env.loadFromText(text);
  return env;
}

}  // namespace

TEST(ConfigService, DefaultsWhenNothingIsLoaded) {
  EnvFile env;
  ConfigService config(env);
  EXPECT_TRUE(config.apiBaseUrl().startsWith("https://"));
  EXPECT_TRUE(config.apiBaseUrl().endsWith("/api"));
  EXPECT_TRUE(config.wsUrl().startsWith("wss://"));
  EXPECT_FALSE(config.debugMode());
  EXPECT_EQ(config.callTimeout(), 30);
  EXPECT_EQ(config.avatarSize(), 200.0);
  EXPECT_TRUE(config.stunUrl().startsWith("stun:"));
  EXPECT_TRUE(config.stunUrl().endsWith(":19302"));
}

// Only the exact lower-case "true" enables debug mode; other spellings and an empty value give
// false.
TEST(ConfigService, DebugModeIsOnlyTheLowerCaseWordTrue) {
  const std::vector<std::pair<QString, bool>> cases = {
      {"true", true}, {"TRUE", false}, {"True", false}, {"1", false}, {"yes", false}, {"", false}};
  for (const auto& [value, expected] : cases) {
    EnvFile env = envWith("DEBUG_MODE=" + value);
    EXPECT_EQ(ConfigService(env).debugMode(), expected) << value.toStdString();
  }
}

TEST(ConfigService, LoopbackCandidatesOnlyWhenTheFileSaysTrue) {
  const std::vector<std::pair<QString, bool>> cases = {{"", false}, {"ALLOW_LOOPBACK_CANDIDATES=false", false},
                                                       {"ALLOW_LOOPBACK_CANDIDATES=1", false},
                                                       {"ALLOW_LOOPBACK_CANDIDATES=true", true}};
  for (const auto& [text, expected] : cases) {
    EnvFile env = envWith(text);
    EXPECT_EQ(ConfigService(env).allowLoopbackCandidates(), expected) << text.toStdString();
  }
}

TEST(ConfigService, ValuesAreParsedOnEveryRead) {
  // Covers an int, a double, a comment line and a quoted value whose quotes are stripped.
  EnvFile env = envWith("CALL_TIMEOUT=45\nAVATAR_SIZE=128.5\n# comment\nWS_URL=\"ws://127.0.0.1:9\"");
  ConfigService config(env);
  EXPECT_EQ(config.callTimeout(), 45);
  EXPECT_EQ(config.avatarSize(), 128.5);
  EXPECT_EQ(config.wsUrl(), "ws://127.0.0.1:9");
  // Reloading the same EnvFile with bad text makes the getters throw std::invalid_argument,
  // showing that nothing parsed earlier is cached.
  env.loadFromText("CALL_TIMEOUT=soon\nAVATAR_SIZE=big");
  EXPECT_THROW(config.callTimeout(), std::invalid_argument);
  EXPECT_THROW(config.avatarSize(), std::invalid_argument);
}

// Where AVATAR_SIZE is used, a value that does not parse gives the default and a log line instead
// of failing the screen that reads it.
TEST(ConfigService, AvatarSizeForUseFallsBackToTheDefault) {
  testing::LogCapture log;
  // Missing or unparsable AVATAR_SIZE gives 200.0; only the unparsable one is expected to log.
  const std::vector<std::pair<QString, double>> cases = {
      {"", 200.0}, {"AVATAR_SIZE=128.5", 128.5}, {"AVATAR_SIZE=big", 200.0}};
  for (const auto& [text, expected] : cases) {
    EnvFile env = envWith(text);
    EXPECT_EQ(ConfigService(env).usableAvatarSize(), expected) << text.toStdString();
  }
  EXPECT_TRUE(log.contains("Error reading AVATAR_SIZE, using 200: Invalid double: big"));
}

// The local environment file leaves STUN_URL empty: no STUN server, not the public default.
TEST(ConfigService, AnEmptyStunUrlMeansNoStunServer) {
  EnvFile env = envWith("STUN_URL=\n");
  // A key present with an empty value yields an empty string, not the default.
  EXPECT_EQ(ConfigService(env).stunUrl(), QString());
}

TEST(ConfigService, InitToleratesAMissingFile) {
  testing::LogCapture log;
  // Points every EnvFile at a missing path; the override is cleared again so later tests load
  // normally.
  EnvFile::setOverridePath("/nonexistent/.env");
  EnvFile env;
  ConfigService config(env);
  testing::runTask(config.init());
  EnvFile::setOverridePath(QString());
  EXPECT_TRUE(config.isInitialized());
  EXPECT_TRUE(log.contains("Warning: Could not load .env file, using default values"));
  EXPECT_EQ(config.callTimeout(), 30);
}

class PreferencesServiceTest : public ::testing::Test {
 protected:
  PreferencesService makeService(std::function<QCoro::Task<std::shared_ptr<KeyValueStore>>()> opener) {
    // The secret-store factory ignores its argument and always returns the shared
    // MemorySecretStore.
    return PreferencesService(std::move(opener), [this](auto) { return secrets; }, config);
  }

  testing::VirtualClock clock;
  testing::LogCapture log;
  std::shared_ptr<testing::MemorySecretStore> secrets = std::make_shared<testing::MemorySecretStore>();
  std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
  // The trailing slash is kept and shows up doubled in the avatar address below.
  EnvFile env = envWith("WEB_BASE_URL=https://web.example/");
  ConfigService config{env};
};

TEST_F(PreferencesServiceTest, BackToBackInitsOpenTheStoreOnce) {
  int opens = 0;
  // Each open is counted and takes 50 ms of virtual time, long enough for a second init to arrive
  // while the first is pending.
  auto service = makeService([&]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> {
    ++opens;
    co_await delay(clock, 50ms);
    co_return std::shared_ptr<KeyValueStore>(store);  // a copy: g++ 12 moves from a named member here
  });
  auto first = service.init();
  auto second = service.init();
  // Neither init finishes before the clock moves; both complete on the same advance, with a single
  // open.
  EXPECT_FALSE(first.isReady());
  EXPECT_FALSE(second.isReady());
  clock.advance(50ms);
  EXPECT_TRUE(first.isReady());
  EXPECT_TRUE(second.isReady());
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(log.contains("PreferencesService initialization already in progress, waiting..."));

  // An init after success returns without opening again.
  testing::runTask(service.init());
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(log.contains("PreferencesService already initialized"));
}

TEST_F(PreferencesServiceTest, FailedOpenReachesEveryWaiterAndIsRetriedLater) {
  int opens = 0;
  auto service = makeService([&]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> {
    ++opens;
    co_await delay(clock, 10ms);
    // Only the first open throws; the second succeeds.
    if (opens == 1) throw std::runtime_error("disk on fire");
    co_return std::shared_ptr<KeyValueStore>(store);  // a copy: g++ 12 moves from a named member here
  });
  auto first = service.init();
  auto second = service.init();
  clock.advance(10ms);
  // Both waiters of the failed open see its exception, and the service stays uninitialised.
  EXPECT_THROW(testing::runTask(std::move(first)), std::runtime_error);
  EXPECT_THROW(testing::runTask(std::move(second)), std::runtime_error);
  EXPECT_FALSE(service.isInitialized());
  EXPECT_TRUE(log.contains("Error initializing PreferencesService: disk on fire"));

  // A getter on an uninitialised service starts init itself; the retried open succeeds, and with
  // nothing saved the user id is nullopt.
  auto userId = service.getUserId();  // lazy initialisation tries again
  clock.advance(10ms);
  EXPECT_EQ(testing::runTask(std::move(userId)), std::nullopt);
  EXPECT_EQ(opens, 2);
  EXPECT_TRUE(log.contains("PreferencesService not initialized, initializing now..."));
}

TEST_F(PreferencesServiceTest, AccountValuesPendingCallAndAvatarAddress) {
  auto service = makeService([this]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return std::shared_ptr<KeyValueStore>(store); });
  // getAvatarUrl is synchronous and throws std::logic_error until init has completed.
  EXPECT_THROW(service.getAvatarUrl(), std::logic_error);  // not initialised yet
  testing::runTask(service.init());

  EXPECT_EQ(service.getAvatarUrl(), std::nullopt);
  service.saveAvatarUrl(QString("/uploads/a.png"));
  EXPECT_EQ(service.getAvatarUrl(), QString("https://web.example//uploads/a.png"));  // plain concatenation
  service.saveAvatarUrl(std::nullopt);
  // Saving nullopt deletes the key instead of storing an empty value.
  EXPECT_FALSE(store->contains("avatarUrl"));

  testing::runTask(service.saveUserId("42"));
  testing::runTask(service.saveAuthToken("tok-123"));
  EXPECT_EQ(testing::runTask(service.getUserId()), QString("42"));
  EXPECT_EQ(testing::runTask(service.getAuthToken()), QString("tok-123"));
  // The token goes to the secret store, never to the key-value store.
  EXPECT_FALSE(store->contains("auth_token"));

  testing::runTask(service.setPendingCallSessionId("1700000000000"));
  testing::runTask(service.setPendingCallcallerUsername("ann"));
  testing::runTask(service.setPendingCallcallerAvatar("/a.png"));
  EXPECT_TRUE(log.contains("Setting pending call session ID: 1700000000000"));
  EXPECT_TRUE(log.contains("Successfully set pending call caller avatar"));
  // Clears the session id but, as checked below, keeps the caller's avatar.
  testing::runTask(service.clearPendingCallState());
  EXPECT_EQ(testing::runTask(service.getPendingCallSessionId()), std::nullopt);
  EXPECT_TRUE(log.contains("Retrieved pending call session ID: null"));
  EXPECT_EQ(testing::runTask(service.getPendingCallcallerAvatar()), QString("/a.png"));  // the avatar stays

  testing::runTask(service.clear());
  // clear empties the whole key-value store and the stored token.
  EXPECT_TRUE(store->keys().isEmpty());
  EXPECT_EQ(testing::runTask(service.getAuthToken()), std::nullopt);
}

class AuthTokenTest : public PreferencesServiceTest {
 protected:
  template <typename T>
  T finish(QCoro::Task<T> task) {
    // Advances in 20 ms steps, up to ten times (200 ms), until the task is ready. That covers
    // several chained SlowSecretStore calls; then the result is taken.
    for (int i = 0; i < 10 && !task.isReady(); ++i) clock.advance(std::chrono::milliseconds(20));
    return testing::runTask(std::move(task));
  }
  void finish(QCoro::Task<void> task) {
    for (int i = 0; i < 10 && !task.isReady(); ++i) clock.advance(std::chrono::milliseconds(20));
    testing::runTask(std::move(task));
  }

  std::shared_ptr<SlowSecretStore> keychain = std::make_shared<SlowSecretStore>(clock);
  PreferencesService service{
      [this]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return std::shared_ptr<KeyValueStore>(store); },
      [this](auto) { return keychain; }, config};
  const QString key = QStringLiteral("auth_token");
};

TEST_F(AuthTokenTest, IsReadFromTheKeychainOnceAndWrittenOnlyWhenItChanges) {
  keychain->values[key] = QStringLiteral("tok-1");
  EXPECT_EQ(finish(service.getAuthToken()), QStringLiteral("tok-1"));
  EXPECT_EQ(finish(service.getAuthToken()), QStringLiteral("tok-1"));
  EXPECT_EQ(keychain->reads, 1);

  finish(service.saveAuthToken(QStringLiteral("tok-1")));  // a renewal that kept the token
  EXPECT_EQ(keychain->writes, 0);
  finish(service.saveAuthToken(QStringLiteral("tok-2")));
  EXPECT_EQ(keychain->writes, 1);
  EXPECT_EQ(keychain->values.value(key), QStringLiteral("tok-2"));
  EXPECT_EQ(finish(service.getAuthToken()), QStringLiteral("tok-2"));
  // After a save the new token is answered from memory, so the read count stays at one.
  EXPECT_EQ(keychain->reads, 1);

  finish(service.clear());
  EXPECT_FALSE(keychain->values.contains(key));
  EXPECT_EQ(finish(service.getAuthToken()), std::nullopt);
  // clear removes the token from the keychain, and the next get reads it again and finds nothing.
  EXPECT_EQ(keychain->reads, 2);
  // An absent token is asked for again: a keychain that was locked may answer later.
  keychain->values[key] = QStringLiteral("tok-3");
  EXPECT_EQ(finish(service.getAuthToken()), QStringLiteral("tok-3"));
  EXPECT_EQ(keychain->reads, 3);
}

TEST_F(AuthTokenTest, AReadThatASaveOvertakesIsNotKept) {
  keychain->values[key] = QStringLiteral("old");
  finish(service.init());
  auto read = service.getAuthToken();  // asked before the save: answers "old"
  auto save = service.saveAuthToken(QStringLiteral("new"));
  // The read began before the save and answers "old", because SlowSecretStore captured the value
  // when asked.
  EXPECT_EQ(finish(std::move(read)), QStringLiteral("old"));
  finish(std::move(save));
  // The later get answers "new", so the earlier "old" answer was not kept over the saved value.
  EXPECT_EQ(finish(service.getAuthToken()), QStringLiteral("new"));
  EXPECT_EQ(keychain->values.value(key), QStringLiteral("new"));
}

TEST_F(AuthTokenTest, AFailedSaveLeavesNothingRemembered) {
  // read always answers "stored", and write always fails; the exception reaches whoever awaits
  // saveAuthToken.
  struct FailingWrites final : public SecretStore {
    QCoro::Task<std::optional<QString>> read(QString) override { co_return QStringLiteral("stored"); }
    QCoro::Task<void> write(QString, QString) override {
      throw std::runtime_error("Cannot store the secret: locked");
      co_return;
    }
    QCoro::Task<void> remove(QString) override { co_return; }
  };
  PreferencesService failing(
      [this]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return std::shared_ptr<KeyValueStore>(store); },
      [](auto) { return std::make_shared<FailingWrites>(); }, config);
  EXPECT_THROW(testing::runTask(failing.saveAuthToken(QStringLiteral("unsaved"))), std::runtime_error);
  // The failed save leaves no "unsaved" in memory, so the get asks the keychain and answers
  // "stored".
  EXPECT_EQ(testing::runTask(failing.getAuthToken()), QStringLiteral("stored"));
}

}  // namespace tavrello

namespace tavrello {

// The real keychain of the test session (tests/support/test_env.sh provides one).
TEST(PreferencesFile, TheTokenNeverReachesThePreferencesFile) {
  // Skipped unless the keyring variable is set, since a real platform keychain is needed.
  if (!qEnvironmentVariableIsSet("TAVRELLO_TEST_KEYRING")) GTEST_SKIP() << "no keyring: run under tests/support/test_env.sh";
  QTemporaryDir dir;
  const QString path = dir.filePath("preferences.json");
  // The current time makes the token unique per run, so a leftover from an earlier run cannot
  // match the file's content.
  const QString token = "tok-" + QString::number(QDateTime::currentMSecsSinceEpoch()) + "-4f9c2a";
  EnvFile env;
  ConfigService config(env);
  auto opener = [path]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> {
    co_return std::shared_ptr<KeyValueStore>(JsonFileKeyValueStore::open(path).store);
  };
  {
    // This service is destroyed before the file is read and before the second service opens the
    // same path.
    PreferencesService service(opener, SecretStore::createPlatform, config);
    testing::runTask(service.saveAuthToken(token));
    testing::runTask(service.saveUserId("42"));
  }
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray content = file.readAll();
  EXPECT_TRUE(content.contains("\"user_id\""));
  // The user id reaches the file and the token does not.
  EXPECT_FALSE(content.contains(token.toUtf8()));

  PreferencesService restarted(opener, SecretStore::createPlatform, config);
  // A fresh service reads the token back from the platform keychain, not from the file.
  EXPECT_EQ(testing::runTask(restarted.getAuthToken()), token);
  testing::runTask(restarted.clear());
  EXPECT_EQ(testing::runTask(restarted.getAuthToken()), std::nullopt);
}

// The settings and the account values share one store: a second store over the same file would
// drop the other's keys at its next write (the remembered user was lost that way).
TEST(PreferencesFile, EveryServiceGetsTheOneSharedStore) {
  const auto first = testing::runTask(openSharedPreferencesStore());
  const auto second = testing::runTask(openSharedPreferencesStore());
  ASSERT_NE(first, nullptr);
  // Both opens return the same store object.
  EXPECT_EQ(first.get(), second.get());
}

}  // namespace tavrello

/*
 * Tests the JSON file store end to end. Values written through one opened store are read back by a
 * fresh open of the same path. A forced write failure must leave the file as it was. Content that
 * does not load as flat keys of the supported types is moved to setAsidePath, while the store
 * opens empty and stays writable.
 */
#include "platform/key_value_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace tavrello {

namespace {
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
}  // namespace

TEST(JsonFileKeyValueStore, EveryTypeIsReadBackUnchanged) {
  QTemporaryDir dir;
  const QString path = dir.filePath("prefs/preferences.json");
  // bigInt lies above the 32-bit signed range. wholeDouble must come back as a double, not an
  // integer. numberText holds the same digits as bigInt's value and must stay text.
  const std::vector<std::pair<QString, StoreValue>> values = {
      {"bool", true},
      {"int", qint64(2)},
      {"bigInt", qint64(0xFF0000FF)},
      {"negative", qint64(-7)},
      {"wholeDouble", 1.0},
      {"double", 0.4},
      {"text", QString("héllo 👍")},
      {"emptyText", QString()},
      {"numberText", QString("4278190335")},
      {"list", QStringList{"👍", "lol", ""}},
      {"emptyList", QStringList{}},
  };
  {
    // The inner scope destroys the first store before the reopen, so the reopen sees only what
    // reached the file.
    auto opened = JsonFileKeyValueStore::open(path);
    for (const auto& [key, value] : values) opened.store->set(key, value);
  }
  auto reopened = JsonFileKeyValueStore::open(path);
  ASSERT_TRUE(reopened.setAsidePath.isEmpty());
  for (const auto& [key, value] : values) {
    auto read = reopened.store->get(key);
    ASSERT_TRUE(read.has_value()) << key.toStdString();
    EXPECT_EQ(read->index(), value.index()) << key.toStdString();
    EXPECT_TRUE(*read == value) << key.toStdString();
  }
  // A typed getter on a key of another type throws StoreTypeError, while a missing key gives an
  // empty optional.
  EXPECT_THROW(reopened.store->getString("int"), StoreTypeError);
  EXPECT_THROW(reopened.store->getDouble("int"), StoreTypeError);
  EXPECT_FALSE(reopened.store->getBool("missing").has_value());
}

TEST(JsonFileKeyValueStore, InterruptedWriteLeavesTheOldFileIntact) {
  QTemporaryDir dir;
  const QString path = dir.filePath("preferences.json");
  auto opened = JsonFileKeyValueStore::open(path);
  opened.store->setString("username", "alice");
  const QByteArray before = readAll(path);

  opened.store->failNextWriteForTesting();
  EXPECT_THROW(opened.store->setString("username", "bob"), StoreWriteError);
  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"preferences.json"});  // no stray temporary
  // A fresh open of the path still finds the value written before the failure.
  EXPECT_EQ(JsonFileKeyValueStore::open(path).store->getString("username"), QString("alice"));
}

TEST(JsonFileKeyValueStore, UnreadableFileIsSetAsideNotDeleted) {
  // Each content fails in its own way: broken syntax, an array at the top level, a nested object,
  // and a list whose items are not strings.
  const std::vector<QByteArray> unreadable = {"{not json", "[1,2]", R"({"key": {"nested": 1}})", R"({"list": [1]})"};
  for (const auto& content : unreadable) {
    QTemporaryDir dir;
    const QString path = dir.filePath("preferences.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    auto opened = JsonFileKeyValueStore::open(path);
    EXPECT_FALSE(opened.setAsidePath.isEmpty()) << content.constData();
    EXPECT_EQ(readAll(opened.setAsidePath), content);
    EXPECT_TRUE(opened.store->keys().isEmpty());
    opened.store->setBool("fresh", true);
    EXPECT_EQ(JsonFileKeyValueStore::open(path).store->getBool("fresh"), true);
  }
}

}  // namespace tavrello

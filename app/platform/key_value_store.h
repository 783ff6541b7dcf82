#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

namespace tavrello {

// The five value types of the preferences store; each is read back with the type it was written.
using StoreValue = std::variant<bool, qint64, double, QString, QStringList>;

// A read that finds a value of another type than the one asked for.
class StoreTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write that did not reach the disk. The in-memory value has already changed.
class StoreWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Per-user key-value store: reads are served from memory, every change is written through.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  virtual std::optional<StoreValue> get(const QString& key) const = 0;
  virtual void set(const QString& key, StoreValue value) = 0;
  virtual void remove(const QString& key) = 0;
  virtual void clear() = 0;
  virtual QStringList keys() const = 0;

  bool contains(const QString& key) const { return get(key).has_value(); }

  // Typed reads: absent when missing, StoreTypeError when stored with another type.
  std::optional<bool> getBool(const QString& key) const;
  std::optional<qint64> getInt(const QString& key) const;
  std::optional<double> getDouble(const QString& key) const;
  std::optional<QString> getString(const QString& key) const;
  std::optional<QStringList> getStringList(const QString& key) const;

  void setBool(const QString& key, bool value) { set(key, value); }
  void setInt(const QString& key, qint64 value) { set(key, value); }
  void setDouble(const QString& key, double value) { set(key, value); }
  void setString(const QString& key, const QString& value) { set(key, value); }
  void setStringList(const QString& key, const QStringList& value) { set(key, value); }
};

// A store kept only in memory (tests, and the fallback when no file can be used).
class MemoryKeyValueStore : public KeyValueStore {
 public:
  std::optional<StoreValue> get(const QString& key) const override;
  void set(const QString& key, StoreValue value) override;
  void remove(const QString& key) override;
  void clear() override;
  QStringList keys() const override;

 protected:
  std::map<QString, StoreValue> _values;
};

// The store as one JSON file. Every change rewrites the file atomically (temporary file, sync,
// rename, sync of the folder), so a crash leaves either the old or the new file. A file that cannot be read is
// renamed aside (never deleted) and the store starts empty.
class JsonFileKeyValueStore final : public MemoryKeyValueStore {
 public:
  struct OpenResult {
    std::unique_ptr<JsonFileKeyValueStore> store;
    QString setAsidePath;  // where an unreadable file was moved; empty when none
  };

  // Throws std::runtime_error when the folder cannot be created.
  static OpenResult open(const QString& path);

  void set(const QString& key, StoreValue value) override;
  void remove(const QString& key) override;
  void clear() override;

  const QString& path() const { return _path; }

  // Makes the next write fail after the temporary file was written but before it replaces the
  // real file, as a crash at that moment would.
  void failNextWriteForTesting() { _failNextWrite = true; }

 private:
  explicit JsonFileKeyValueStore(QString path) : _path(std::move(path)) {}
  void writeFile();
  QString tempPath() const;

  QString _path;
  bool _failNextWrite = false;
};

}  // namespace tavrello

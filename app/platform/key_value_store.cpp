/*
 * Keeps typed settings (bool, integer, double, string, string list) in a map, with a subclass that
 * mirrors the map to a JSON file. open() loads the file once and sets an unreadable one aside.
 * After that, every set(), remove() and clear() changes the map first, then rewrites the whole
 * file through a temporary that is synced and renamed over it. The typed getters share one lookup
 * that tells an absent key apart from a value of another type.
 */
#include "platform/key_value_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tavrello {
namespace {

bool syncFile(int fd) {
#ifdef Q_OS_UNIX
  return ::fsync(fd) == 0;
#else
  Q_UNUSED(fd);
  return true;  // closing the file hands it to the system, which is what this platform offers
#endif
}

void syncFolder(const QString& folder) {
#ifdef Q_OS_UNIX
  // Syncing the folder makes a completed rename durable; if the folder cannot be opened, this step
  // is skipped without an error.
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#else
  Q_UNUSED(folder);
#endif
}

template <typename T>
std::optional<T> typedGet(const KeyValueStore& store, const QString& key, const char* typeName) {
  // An absent key gives none, but a present value of another type throws: getBool on a string
  // gives 'The value of "k" is not of type bool'.
  auto value = store.get(key);
  if (!value) return std::nullopt;
  if (auto* typed = std::get_if<T>(&*value)) return *typed;
  throw StoreTypeError(QStringLiteral("The value of \"%1\" is not of type %2").arg(key, QLatin1String(typeName)).toStdString());
}

nlohmann::ordered_json toJson(const StoreValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, QString>) {
          return v.toStdString();
        } else if constexpr (std::is_same_v<T, QStringList>) {
          auto array = nlohmann::ordered_json::array();
          for (const auto& s : v) array.push_back(s.toStdString());
          return array;
        } else {
          // bool, qint64 and double map to JSON directly.
          return v;
        }
      },
      value);
}

std::optional<StoreValue> fromJson(const nlohmann::ordered_json& json) {
  if (json.is_boolean()) return StoreValue(json.get<bool>());
  // Integers are tested before floats, so 3 reads back as qint64 and 3.0 as double.
  if (json.is_number_integer()) return StoreValue(static_cast<qint64>(json.get<int64_t>()));
  if (json.is_number_float()) return StoreValue(json.get<double>());
  if (json.is_string()) return StoreValue(QString::fromStdString(json.get<std::string>()));
  if (json.is_array()) {
    QStringList list;
    for (const auto& item : json) {
      // Only arrays of strings are accepted; one item of another kind rejects the whole value.
      if (!item.is_string()) return std::nullopt;
      list.append(QString::fromStdString(item.get<std::string>()));
    }
    return StoreValue(list);
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> KeyValueStore::getBool(const QString& key) const { return typedGet<bool>(*this, key, "bool"); }
std::optional<qint64> KeyValueStore::getInt(const QString& key) const { return typedGet<qint64>(*this, key, "int"); }
std::optional<double> KeyValueStore::getDouble(const QString& key) const {
  return typedGet<double>(*this, key, "double");
}
std::optional<QString> KeyValueStore::getString(const QString& key) const {
  return typedGet<QString>(*this, key, "String");
}
std::optional<QStringList> KeyValueStore::getStringList(const QString& key) const {
  return typedGet<QStringList>(*this, key, "List<String>");
}

std::optional<StoreValue> MemoryKeyValueStore::get(const QString& key) const {
  auto it = _values.find(key);
  if (it == _values.end()) return std::nullopt;
  return it->second;
}

void MemoryKeyValueStore::set(const QString& key, StoreValue value) { _values[key] = std::move(value); }
void MemoryKeyValueStore::remove(const QString& key) { _values.erase(key); }
void MemoryKeyValueStore::clear() { _values.clear(); }

QStringList MemoryKeyValueStore::keys() const {
  QStringList result;
  for (const auto& [key, value] : _values) result.append(key);
  return result;
}

JsonFileKeyValueStore::OpenResult JsonFileKeyValueStore::open(const QString& path) {
  const QFileInfo info(path);
  // The folder is created first so that later writes can place the temporary beside the file.
  if (!QDir().mkpath(info.absolutePath())) {
    throw std::runtime_error(QStringLiteral("Cannot create the folder %1").arg(info.absolutePath()).toStdString());
  }
  OpenResult result;
  result.store.reset(new JsonFileKeyValueStore(path));
  // A temporary left by a write that a crash cut short never replaced the file: it is dropped.
  QFile::remove(result.store->tempPath());
  QFile file(path);
  // A missing file gives a fresh, empty store, not an error.
  if (!file.exists()) return result;

  bool readable = file.open(QIODevice::ReadOnly);
  if (readable) {
    const QByteArray bytes = file.readAll();
    file.close();
    // Parsing without exceptions yields a discarded value on bad JSON, which then fails the object
    // test.
    auto json = nlohmann::ordered_json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    readable = json.is_object();
    if (readable) {
      for (const auto& [key, item] : json.items()) {
        auto value = fromJson(item);
        if (!value) {
          // One unsupported value makes the whole file unreadable, not just that key.
          readable = false;
          break;
        }
        result.store->_values[QString::fromStdString(key)] = std::move(*value);
      }
    }
  }
  if (!readable) {
    // Values read before the bad one are dropped, so the store starts empty.
    result.store->_values.clear();
    // The file is renamed with a UTC timestamp suffix in the form yyyyMMddThhmmsszzz rather than
    // deleted, and setAsidePath tells the caller where it went.
    const QString aside =
        path + QStringLiteral(".unreadable-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddThhmmsszzz"));
    if (!QFile::rename(path, aside)) {
      throw std::runtime_error(QStringLiteral("Cannot set aside the unreadable file %1").arg(path).toStdString());
    }
    result.setAsidePath = aside;
  }
  return result;
}

void JsonFileKeyValueStore::set(const QString& key, StoreValue value) {
  // The map changes before the write, so after a StoreWriteError the new value is in memory but
  // not on disk.
  MemoryKeyValueStore::set(key, std::move(value));
  writeFile();
}

void JsonFileKeyValueStore::remove(const QString& key) {
  MemoryKeyValueStore::remove(key);
  writeFile();
}

void JsonFileKeyValueStore::clear() {
  MemoryKeyValueStore::clear();
  writeFile();
}

QString JsonFileKeyValueStore::tempPath() const { return _path + QStringLiteral(".tmp"); }

void JsonFileKeyValueStore::writeFile() {
  auto json = nlohmann::ordered_json::object();
  for (const auto& [key, value] : _values) json[key.toStdString()] = toJson(value);
  const std::string text = json.dump(2);

  // One temporary beside the file under a fixed name: a write cut short by a crash leaves at most
  // that one behind, which the next write replaces (a fresh random name each time would pile up).
  const QString temp = tempPath();
  // Removes the temporary and throws; because it throws, no step after a failure runs.
  auto fail = [&](const QString& why) {
    QFile::remove(temp);
    throw StoreWriteError(QStringLiteral("Cannot write %1: %2").arg(_path, why).toStdString());
  };
  {
    QFile file(temp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail(file.errorString());
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.flush()) {
      fail(file.errorString());
    }
    // The content is on the disk before the name points at it.
    if (!syncFile(file.handle())) fail(QStringLiteral("cannot sync the temporary file"));
  }
  // When _failNextWrite is set, one write stops after the temporary is complete and before the
  // rename, so the old file stays; the flag then clears itself.
  if (_failNextWrite) {
    _failNextWrite = false;
    fail(QStringLiteral("interrupted"));
  }
  std::error_code error;
  // UTF-16 paths keep non-ASCII names intact, and the error_code form lets fail() clean up and
  // throw StoreWriteError instead of a filesystem exception. On POSIX the rename replaces the old
  // file in one step, so a reader sees either the old content or the new.
  std::filesystem::rename(std::filesystem::path(temp.toStdU16String()), std::filesystem::path(_path.toStdU16String()),
                          error);
  if (error) fail(QString::fromStdString(error.message()));
  // And the rename itself survives a power loss.
  syncFolder(QFileInfo(_path).absolutePath());
}

}  // namespace tavrello

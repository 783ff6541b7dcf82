#include "platform/key_value_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

namespace tavrello {
namespace {

template <typename T>
std::optional<T> typedGet(const KeyValueStore& store, const QString& key, const char* typeName) {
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
          return v;
        }
      },
      value);
}

std::optional<StoreValue> fromJson(const nlohmann::ordered_json& json) {
  if (json.is_boolean()) return StoreValue(json.get<bool>());
  if (json.is_number_integer()) return StoreValue(static_cast<qint64>(json.get<int64_t>()));
  if (json.is_number_float()) return StoreValue(json.get<double>());
  if (json.is_string()) return StoreValue(QString::fromStdString(json.get<std::string>()));
  if (json.is_array()) {
    QStringList list;
    for (const auto& item : json) {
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
  if (!QDir().mkpath(info.absolutePath())) {
    throw std::runtime_error(QStringLiteral("Cannot create the folder %1").arg(info.absolutePath()).toStdString());
  }
  OpenResult result;
  result.store.reset(new JsonFileKeyValueStore(path));
  QFile file(path);
  if (!file.exists()) return result;

  bool readable = file.open(QIODevice::ReadOnly);
  if (readable) {
    const QByteArray bytes = file.readAll();
    file.close();
    auto json = nlohmann::ordered_json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    readable = json.is_object();
    if (readable) {
      for (const auto& [key, item] : json.items()) {
        auto value = fromJson(item);
        if (!value) {
          readable = false;
          break;
        }
        result.store->_values[QString::fromStdString(key)] = std::move(*value);
      }
    }
  }
  if (!readable) {
    result.store->_values.clear();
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

void JsonFileKeyValueStore::writeFile() {
  auto json = nlohmann::ordered_json::object();
  for (const auto& [key, value] : _values) json[key.toStdString()] = toJson(value);
  const std::string text = json.dump(2);

  QSaveFile file(_path);
  if (!file.open(QIODevice::WriteOnly)) {
    throw StoreWriteError(QStringLiteral("Cannot write %1: %2").arg(_path, file.errorString()).toStdString());
  }
  file.write(text.data(), static_cast<qint64>(text.size()));
  if (_failNextWrite) {
    _failNextWrite = false;
    file.cancelWriting();
    file.commit();
    throw StoreWriteError(QStringLiteral("Cannot write %1: interrupted").arg(_path).toStdString());
  }
  if (!file.commit()) {
    throw StoreWriteError(QStringLiteral("Cannot write %1: %2").arg(_path, file.errorString()).toStdString());
  }
}

}  // namespace tavrello

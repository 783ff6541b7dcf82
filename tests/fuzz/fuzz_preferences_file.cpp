// The preferences file as found on disk: any content either loads, and then survives a write and
// a fresh read unchanged, or is set aside whole and the store starts empty.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

#include "platform/key_value_store.h"

namespace {
QTemporaryDir& folder() {
  static QTemporaryDir dir;
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrello::JsonFileKeyValueStore;
  const QString path = folder().filePath(QStringLiteral("prefs.json"));
  for (const QString& name : QDir(folder().path()).entryList(QDir::Files)) QFile::remove(folder().filePath(name));
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) std::abort();
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  auto opened = JsonFileKeyValueStore::open(path);
  if (!opened.setAsidePath.isEmpty()) {
    if (!opened.store->keys().isEmpty() || QFile::exists(path)) std::abort();
    QFile aside(opened.setAsidePath);
    if (!aside.open(QIODevice::ReadOnly) || aside.readAll() != QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))) {
      std::abort();  // the unreadable file must be kept as it was
    }
    return 0;
  }
  const QStringList keys = opened.store->keys();
  if (keys.isEmpty()) return 0;
  // Rewrite (a set writes the whole file) and read back: every value keeps its type and content.
  opened.store->set(keys.first(), *opened.store->get(keys.first()));
  auto again = JsonFileKeyValueStore::open(path);
  if (!again.setAsidePath.isEmpty() || again.store->keys() != keys) std::abort();
  for (const QString& key : keys) {
    if (again.store->get(key) != opened.store->get(key)) std::abort();
  }
  return 0;
}

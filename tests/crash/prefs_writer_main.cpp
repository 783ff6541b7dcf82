// A process that does nothing but write preferences, for the test that kills it mid-write.
// It opens the store as the program does, continues from what the file holds and then writes
// for ever: write n goes to key "slot<n % slots>" with value n, and n is printed once the write
// has returned. It also keeps a string list and a text that grow with n, so writes vary in size.

#include "platform/key_value_store.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: prefs_writer FILE SLOTS\n");
    return 2;
  }
  const QString path = QString::fromLocal8Bit(argv[1]);
  const int slots = QString::fromLatin1(argv[2]).toInt();
  try {
    auto opened = tavrello::JsonFileKeyValueStore::open(path);
    if (!opened.setAsidePath.isEmpty()) {
      std::fprintf(stderr, "unreadable file set aside: %s\n", qPrintable(opened.setAsidePath));
      return 3;
    }
    tavrello::JsonFileKeyValueStore& store = *opened.store;
    qint64 next = 0;
    for (const QString& key : store.keys()) {
      if (key.startsWith(QLatin1String("slot"))) next = std::max(next, *store.getInt(key) + 1);
    }
    std::printf("start %lld\n", static_cast<long long>(next));
    std::fflush(stdout);
    for (qint64 n = next;; ++n) {
      store.setInt(QStringLiteral("slot%1").arg(n % slots), n);
      if (n % 7 == 0) {
        store.setStringList(QStringLiteral("words"), QStringList(static_cast<int>(n % 23), QStringLiteral("wörd %1").arg(n)));
        store.setString(QStringLiteral("note"), QString(static_cast<int>(n % 97), QChar(u'é')));
      }
      std::printf("%lld\n", static_cast<long long>(n));
      std::fflush(stdout);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

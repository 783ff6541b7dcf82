#include "platform/key_value_store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrello {
namespace {

constexpr int kSlots = 13;

// The writer, in a forked child: opens the store as the program does, continues from what the
// file holds and writes for ever. Write n goes to "slot<n % kSlots>" with value n and is
// acknowledged on `ackFd` once it has returned; a string list and a text that change with n make
// the writes vary in size.
[[noreturn]] void writeForever(const QString& path, int ackFd) {
  try {
    auto opened = JsonFileKeyValueStore::open(path);
    if (!opened.setAsidePath.isEmpty()) _exit(3);
    KeyValueStore& store = *opened.store;
    qint64 next = 0;
    for (const QString& key : store.keys()) {
      if (key.startsWith(QLatin1String("slot"))) next = std::max(next, *store.getInt(key) + 1);
    }
    for (qint64 n = next;; ++n) {
      store.setInt(QStringLiteral("slot%1").arg(n % kSlots), n);
      if (n % 7 == 0) {
        store.setStringList(QStringLiteral("words"), QStringList(static_cast<int>(n % 23), QStringLiteral("wörd %1").arg(n)));
        store.setString(QStringLiteral("note"), QString(static_cast<int>(n % 97), QChar(u'é')));
      }
      if (::write(ackFd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
    }
  } catch (...) {
    _exit(1);
  }
}

// Reads whole acknowledgements from the pipe without blocking; returns the newest, or `lastAck`.
qint64 drainAcks(int fd, QByteArray& pending, qint64 lastAck, int* count = nullptr) {
  char buffer[4096];
  for (int reads = 0; reads < 1000; ++reads) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, got);
  }
  while (pending.size() >= qsizetype(sizeof(qint64))) {
    std::memcpy(&lastAck, pending.constData(), sizeof(qint64));
    pending.remove(0, sizeof(qint64));
    if (count) ++*count;
  }
  return lastAck;
}

// A writer killed with SIGKILL at a random moment, a thousand times over the same file: the file
// always reads back, every acknowledged write is in it, and at most the one write in flight
// beyond them. No temporary files pile up beside it.
TEST(PreferencesCrash, KilledWriterLosesOnlyTheWriteInFlight) {
  // A killed process, unlike a power loss, leaves the page cache intact: memory-backed files test
  // the same thing without waiting on the disk's syncs a thousand times over.
  const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
  QTemporaryDir dir(base + QStringLiteral("/tavrello-prefs-crash-XXXXXX"));
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("shared_preferences.json"));
  std::mt19937 random(20261215);
  QElapsedTimer elapsed;
  elapsed.start();
  constexpr int kRounds = 1000;
  constexpr qint64 kBudgetMs = 300000;
  qint64 lastAck = -1;
  int rounds = 0;
  int inFlightLanded = 0;
  for (; rounds < kRounds && elapsed.elapsed() < kBudgetMs; ++rounds) {
    SCOPED_TRACE(rounds);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      writeForever(path, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    // Let it acknowledge a few writes, then kill it wherever it is.
    const int wanted = 1 + static_cast<int>(random() % 6);
    QByteArray pending;
    int acks = 0;
    while (acks < wanted) {
      pollfd readable{pipeFds[0], POLLIN, 0};
      if (::poll(&readable, 1, 10000) <= 0 || !(readable.revents & POLLIN)) break;
      const qint64 before = lastAck;
      lastAck = drainAcks(pipeFds[0], pending, lastAck, &acks);
      if (lastAck == before && (readable.revents & POLLHUP)) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    lastAck = drainAcks(pipeFds[0], pending, lastAck);  // written before the kill landed
    ::close(pipeFds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
    ASSERT_GE(acks, wanted);

    auto reopened = JsonFileKeyValueStore::open(path);
    ASSERT_TRUE(reopened.setAsidePath.isEmpty()) << "torn file after round " << rounds;
    const KeyValueStore& store = *reopened.store;
    qint64 newest = -1;
    for (int slot = 0; slot < kSlots; ++slot) {
      if (auto v = store.getInt(QStringLiteral("slot%1").arg(slot))) newest = std::max(newest, *v);
    }
    ASSERT_GE(newest, lastAck) << "an acknowledged write was lost";
    ASSERT_LE(newest, lastAck + 1) << "more than the write in flight landed";
    if (newest == lastAck + 1) ++inFlightLanded;
    for (int slot = 0; slot < kSlots; ++slot) {
      // The slot holds the newest write to it at or before `newest`.
      const qint64 expected = newest >= slot ? newest - ((newest - slot) % kSlots) : -1;
      const auto value = store.getInt(QStringLiteral("slot%1").arg(slot));
      if (expected < 0) {
        ASSERT_FALSE(value.has_value()) << "slot " << slot;
      } else {
        ASSERT_EQ(value, expected) << "slot " << slot << ": an earlier write was lost";
      }
    }
    lastAck = newest;
  }
  EXPECT_EQ(rounds, kRounds) << "ran out of time after " << elapsed.elapsed() << " ms";
  EXPECT_GT(lastAck, kRounds);
  // Temporary files of interrupted writes do not pile up in the folder.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"shared_preferences.json"});
  std::printf("rounds %d, newest write %lld, write in flight landed %d times, %lld ms\n", rounds,
              static_cast<long long>(lastAck), inFlightLanded, static_cast<long long>(elapsed.elapsed()));
}

}  // namespace
}  // namespace tavrello

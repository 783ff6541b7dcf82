#include "platform/key_value_store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include <signal.h>

namespace tavrello {
namespace {

constexpr int kSlots = 13;

// Reads whole lines of the writer's output; returns the last number it acknowledged, or -1.
qint64 readAcks(QProcess& writer, QByteArray& pending, qint64 lastAck, int* count = nullptr) {
  pending += writer.readAllStandardOutput();
  qsizetype end;
  while ((end = pending.indexOf('\n')) >= 0) {
    const QByteArray line = pending.left(end);
    pending.remove(0, end + 1);
    if (line.startsWith("start")) continue;
    bool ok = false;
    const qint64 n = line.toLongLong(&ok);
    if (ok) {
      lastAck = n;
      if (count) ++*count;
    }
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
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start(QStringLiteral(TAVRELLO_PREFS_WRITER), {path, QString::number(kSlots)});
    ASSERT_TRUE(writer.waitForStarted(10000));
    // Let it acknowledge a few writes, then kill it wherever it is.
    const int wanted = 1 + static_cast<int>(random() % 6);
    QByteArray pending;
    int acks = 0;
    while (acks < wanted && writer.state() == QProcess::Running) {
      if (!writer.waitForReadyRead(10000)) break;
      lastAck = readAcks(writer, pending, lastAck, &acks);
    }
    ASSERT_EQ(writer.state(), QProcess::Running) << "the writer stopped by itself: " << writer.exitCode();
    ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
    ASSERT_TRUE(writer.waitForFinished(10000));
    lastAck = readAcks(writer, pending, lastAck);  // written before the kill landed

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

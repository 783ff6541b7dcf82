/*
 * Tests the virtual clock: timers fire once advance moves virtual time past their due time, in due
 * order and without real waiting. Periodic timers tick once per elapsed period until cancelled,
 * and a timer bound to a destroyed context does not run.
 */
#include "platform/clock.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

#include <QObject>

namespace tavrello {
using namespace std::chrono_literals;

TEST(VirtualClock, LongTimersFireInOrderWithoutWaiting) {
  testing::VirtualClock clock;
  QStringList fired;
  clock.singleShot(200s, nullptr, [&] { fired << "200s"; });
  clock.singleShot(30s, nullptr, [&] { fired << "30s"; });
  const QDateTime start = clock.now();

  clock.advance(29'999ms);
  EXPECT_TRUE(fired.isEmpty());
  clock.advance(1ms);
  EXPECT_EQ(fired, QStringList{"30s"});
  clock.advance(170s);
  EXPECT_EQ(fired, (QStringList{"30s", "200s"}));
  EXPECT_EQ(start.msecsTo(clock.now()), 200'000);
  // While a VirtualClock exists, the global Clock reports its time.
  EXPECT_EQ(Clock::instance().now(), clock.now());
}

TEST(VirtualClock, PeriodicTimerAndCancellation) {
  testing::VirtualClock clock;
  int ticks = 0;
  auto handle = clock.periodic(5s, nullptr, [&] { ++ticks; });
  clock.advance(16s);
  // 16 s at a 5 s period ticks at 5, 10 and 15 s: three times.
  EXPECT_EQ(ticks, 3);
  handle.cancel();
  EXPECT_FALSE(handle.isActive());
  clock.advance(60s);
  EXPECT_EQ(ticks, 3);
}

TEST(VirtualClock, TimerOfDestroyedContextNeverFires) {
  testing::VirtualClock clock;
  bool fired = false;
  auto* context = new QObject;
  clock.singleShot(1s, context, [&] { fired = true; });
  delete context;
  clock.advance(2s);
  EXPECT_FALSE(fired);
}

}  // namespace tavrello

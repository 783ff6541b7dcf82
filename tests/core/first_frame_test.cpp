/*
 * Tests the first-frame gate. A coroutine awaiting firstFrame::released() stands for code that
 * must wait, and the tests drive the gate through expect, hold, settle and painted. They check
 * when that waiter gets through and what pending reports. SetUp and TearDown both reset the gate,
 * so no state carries over between tests.
 */
#include "platform/first_frame.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace tavrello {
namespace {

// The flag is set only after the await resumes, so it shows whether and when the gate let this
// waiter go.
QCoro::Task<void> waitAt(bool& through) {
  co_await firstFrame::released();
  through = true;
}

class FirstFrameGate : public ::testing::Test {
 protected:
  void SetUp() override { firstFrame::reset(); }
  void TearDown() override { firstFrame::reset(); }
  // The gate lets waiters through on later turns of the loop.
  static void turn() { QCoreApplication::processEvents(); }
};

TEST_F(FirstFrameGate, NothingAnnouncedLetsEveryoneThroughAtOnce) {
  bool through = false;
  // With nothing expected, the await completes inside this call, before the task is even stored.
  auto task = waitAt(through);
  EXPECT_TRUE(through);
  EXPECT_FALSE(firstFrame::pending());
}

// In an automatic login the splash's frame comes first; the release waits for the login's end,
// in whichever order the two come.
TEST_F(FirstFrameGate, AHeldStartReleasesOnTheFrameAndTheSettlingBoth) {
  struct Case {
    const char* name;
    bool frameFirst;
  };
  for (const Case c : {Case{"frame, then settled", true}, Case{"settled, then frame", false}}) {
    SCOPED_TRACE(c.name);
    // Reset at the top of each round clears what the previous order left behind.
    firstFrame::reset();
    firstFrame::expect();
    firstFrame::hold();
    bool through = false;
    bool painted = false;
    firstFrame::whenPainted([&painted]() { painted = true; });
    auto task = waitAt(through);

    if (c.frameFirst) {
      firstFrame::painted();
      EXPECT_TRUE(painted) << "the frame's own callbacks do not wait for the login";
    } else {
      firstFrame::settle();
    }
    turn();
    EXPECT_FALSE(through);
    EXPECT_TRUE(firstFrame::pending());

    if (c.frameFirst) {
      firstFrame::settle();
    } else {
      firstFrame::painted();
    }
    EXPECT_FALSE(through) << "let through on a later turn of the loop, not inside the call";
    turn();
    EXPECT_TRUE(through);
    EXPECT_FALSE(firstFrame::pending());
  }
}

TEST_F(FirstFrameGate, HoldsCountAndAnUnmatchedSettleIsIgnored) {
  firstFrame::expect();
  // Two holds need two settles, and a settle made while nothing is held does not count toward a
  // later hold.
  firstFrame::settle();  // nothing held: no effect
  firstFrame::hold();
  firstFrame::hold();
  bool through = false;
  auto task = waitAt(through);
  firstFrame::painted();
  firstFrame::settle();
  turn();
  EXPECT_FALSE(through);
  firstFrame::settle();
  turn();
  EXPECT_TRUE(through);
}

}  // namespace
}  // namespace tavrello

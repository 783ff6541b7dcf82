/*
 * Tests the word display's pure logic: how animation speed and word length set a word's duration,
 * how emoji, direction, variant and bold settings set its look, how identities count per direction
 * so a timeline keeps start times across rebuilds, how progress maps to position, scale and fade
 * on a frame ticker, and how the typing pulse swings and settles. Debug logging of lengths and
 * speeds is checked with a log capture, and the ticker and timeline run on a virtual clock.
 */
#include "core/chat/word_timeline.h"
#include "log_capture.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

namespace tavrello::chat {
namespace {

using namespace std::chrono_literals;

// Each row matches 1000 + 12000·(1−speed)² ms. For example, speed 0.4 gives 1000 + 12000·0.36 =
// 5320, speed 1.0 gives the 1000 ms floor and speed 0 gives the 13000 ms ceiling.
TEST(WordTiming, DurationFollowsSpeed) {
  const std::vector<std::pair<double, int>> table{{0.0, 13000}, {0.2, 8680}, {0.4, 5320}, {0.5, 4000},
                                                  {0.6, 2920},  {0.8, 1480}, {1.0, 1000}};
  for (auto [speed, ms] : table) EXPECT_EQ(wordDurationMs(speed), ms) << "speed " << speed;
}

// Up to 15 code units the base speed 0.4 stands at 5320 ms. Longer words lower the speed, and by
// 100 code units the duration reaches 13000 ms, the speed-0 value, and stays there.
TEST(WordTiming, LongWordsSlowDown) {
  const ChatSettings settings;  // speed 0.4
  const struct {
    int length;
    int ms;
  } table[] = {{5, 5320}, {15, 5320}, {20, 5665}, {100, 13000}, {150, 13000}};
  for (const auto& row : table) {
    // A single incoming word in the demo variant, so specs.at(0) is that word.
    const auto specs = buildWordSpecs({}, {QString(row.length, u'x')}, settings, DisplayVariant::demo);
    EXPECT_EQ(specs.at(0).durationMs, row.ms) << row.length << " code units";
  }
  // For 20 code units the speed is scaled by 80/85, giving about 0.376, the value the debug log
  // prints in the next test.
  EXPECT_DOUBLE_EQ(calculateAnimationSpeed(QString(20, u'x'), 0.4), 0.4 * 80 / 85);
}

TEST(WordTiming, ConversationLogsLengthsAndLongWordSpeedsOnlyWhenAskedFor) {
  {
    // A line per word per frame: off unless the area's debug level is enabled.
    testing::LogCapture log;
    buildWordSpecs({"hi"}, {QString(20, u'x')}, ChatSettings(), DisplayVariant::conversation);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
  }
  // The second argument enables tavrello.chat debug output for as long as this capture lives.
  testing::LogCapture log(testing::LogCapture::Content::hidden, QStringLiteral("tavrello.chat.debug=true"));
  buildWordSpecs({"hi"}, {QString(20, u'x')}, ChatSettings(), DisplayVariant::conversation);
  // Both the outgoing "hi" and the 20-unit incoming word log their lengths, and the long word also
  // logs its base and scaled speed.
  EXPECT_TRUE(log.contains("text length: 2"));
  EXPECT_TRUE(log.contains("text length: 20"));
  EXPECT_TRUE(log.containsPrefix("baseSpeed: 0.4, calculated speed: 0.376"));
  log.clear();
  // The same input in the demo variant logs nothing even with debug enabled.
  buildWordSpecs({"hi"}, {QString(20, u'x')}, ChatSettings(), DisplayVariant::demo);
  EXPECT_TRUE(log.lines().isEmpty());
}

// A word made of one emoji, even with surrounding spaces, gets three times the default font size
// 32 and outline size 3. A letter beside the emoji, a second emoji, or a non-emoji symbol leaves
// the factor at 1.
TEST(WordLook, LoneEmojiIsEnlargedThreeTimes) {
  const struct {
    QString word;
    double factor;
  } table[] = {{QStringLiteral("\U0001F44D"), 3},      {QStringLiteral(" \U0001F44D "), 3},
               {QStringLiteral("\U0001F44Da"), 1},     {QStringLiteral("\u00a9"), 1},
               {QStringLiteral("\u2764"), 3},          {QStringLiteral("\U0001FA70"), 3},
               {QStringLiteral("\U0001F44D\U0001F44D"), 1}, {QStringLiteral("hi"), 1}};
  ChatSettings settings;
  for (const auto& row : table) {
    const auto shown = buildWordSpecs({}, {row.word}, settings, DisplayVariant::conversation).at(0);
    EXPECT_EQ(shown.fontSize, 32.0 * row.factor) << row.word.toStdString();
    EXPECT_EQ(shown.outlineSize, 3.0 * row.factor) << row.word.toStdString();
  }
}

// In the conversation variant the outgoing word is drawn at half the wordOpacity and the incoming
// one at full, while the demo variant keeps an outgoing word at full opacity. With isBold set,
// each word's outline takes its own text colour and the configured outlineColor is ignored.
TEST(WordLook, OpacityColoursAndOutlinePerVariant) {
  ChatSettings settings;
  settings.wordOpacity = 1.0;
  auto conversation = buildWordSpecs({"me"}, {"you"}, settings, DisplayVariant::conversation);
  EXPECT_EQ(conversation.at(0).opacity, 0.5);
  EXPECT_EQ(conversation.at(1).opacity, 1.0);
  EXPECT_EQ(conversation.at(0).color, QColor(0, 0, 255));
  EXPECT_EQ(conversation.at(1).color, QColor(255, 0, 255));
  EXPECT_EQ(conversation.at(1).outlineColor, QColor(255, 255, 255));
  auto demo = buildWordSpecs({"me"}, {}, settings, DisplayVariant::demo);
  EXPECT_EQ(demo.at(0).opacity, 1.0);

  settings.isBold = true;
  settings.outlineColor = 0xFF00FF00;
  auto bold = buildWordSpecs({"me"}, {"you"}, settings, DisplayVariant::conversation);
  EXPECT_EQ(bold.at(0).outlineColor, bold.at(0).color);
  EXPECT_EQ(bold.at(1).outlineColor, bold.at(1).color);
}

// Identities count repeats per direction, so an outgoing and an incoming "hi" are both _1 and the
// second incoming "hi" is in_hi_2.
TEST(WordIdentity, CountsPerDirectionAndHandsStateOver) {
  const ChatSettings settings;
  auto specs = buildWordSpecs({"hi"}, {"hi", "yo", "hi"}, settings, DisplayVariant::conversation);
  QStringList ids;
  for (const auto& s : specs) ids << s.identity;
  EXPECT_EQ(ids, (QStringList{"out_hi_1", "in_hi_1", "in_yo_1", "in_hi_2"}));

  WordTimeline timeline;
  timeline.update(buildWordSpecs({}, {"hi"}, settings, DisplayVariant::conversation), 0);
  // The same identity arrives again at 1000 ms, so update keeps the start time recorded at 0
  // instead of restarting.
  timeline.update(buildWordSpecs({}, {"hi"}, settings, DisplayVariant::conversation), 1000);
  EXPECT_EQ(timeline.startOf("in_hi_1"), 0) << "a redraw keeps the running animation";
  timeline.update(buildWordSpecs({}, {"hi", "hi"}, settings, DisplayVariant::conversation), 2000);
  EXPECT_EQ(timeline.startOf("in_hi_2"), 2000);
  // in_hi_1 started at 0 with the default 5320 ms duration, so at 5320 its progress is exactly 1.
  EXPECT_DOUBLE_EQ(timeline.progress("in_hi_1", 5320), 1.0);
  // The first is removed: the second becomes in_hi_1 and with it the finished state.
  timeline.update(buildWordSpecs({}, {"hi"}, settings, DisplayVariant::conversation), 6000);
  // Progress follows the identity, not the word: the survivor is now in_hi_1 and inherits its
  // finished state, so nothing is left running.
  EXPECT_EQ(timeline.size(), 1);
  EXPECT_DOUBLE_EQ(timeline.progress("in_hi_1", 6000), 1.0);
  EXPECT_FALSE(timeline.isRunning(6000));
  // A word that comes back later starts afresh.
  timeline.update(buildWordSpecs({}, {"hi", "hi"}, settings, DisplayVariant::conversation), 7000);
  // in_hi_2 was dropped at 6000 ms, so when it returns at 7000 it gets a new start and progress 0.
  EXPECT_DOUBLE_EQ(timeline.progress("in_hi_2", 7000), 0.0);
}

TEST(WordMotion, PositionScaleAndOpacityAtSteppedTimes) {
  testing::VirtualClock clock;
  FrameTicker ticker(clock);
  int ticks = 0;
  QObject::connect(&ticker, &FrameTicker::tick, [&] { ++ticks; });
  ChatSettings settings;
  settings.animationSpeed = 0.5;  // 4000 ms
  const auto specs = buildWordSpecs({}, {"hi"}, settings, DisplayVariant::conversation);
  WordTimeline timeline;
  timeline.update(specs, ticker.nowMs());
  const qint64 start = ticker.nowMs();
  ticker.start();

  // Rows are taken at 0, 1000, 2000 and 4000 ms of a 4000 ms animation. The bottom offset is 600
  // times a fraction plus 40, the scale falls from 1.0 to 0.3 and the opacity from 1.0 to 0.
  const struct {
    Milliseconds at;
    double bottom, scale, opacity;
  } table[] = {{0ms, 600 * 0.03 + 40, 1.0, 1.0},
               {1000ms, 600 * 0.1294547 + 40, 0.9095866, 0.9065353},
               {2000ms, 600 * 0.415 + 40, 0.65, 0.6846432},
               {4000ms, 600 * 0.8 + 40, 0.3, 0.0}};
  for (const auto& row : table) {
    // Each advance is computed from start minus the ticker's current time, so every row lands
    // exactly at its offset.
    clock.advance(Milliseconds(start + row.at.count() - ticker.nowMs()));
    const WordFrame f = wordFrameAt(timeline.progress("in_hi_1", ticker.nowMs()));
    EXPECT_NEAR(wordBottomOffset(600, f), row.bottom, 1e-3) << row.at.count();
    EXPECT_NEAR(f.scale, row.scale, 1e-5) << row.at.count();
    EXPECT_NEAR(f.fade * specs[0].opacity, row.opacity, 1e-5) << row.at.count();
  }
  // 4000 ms at one tick per 16 ms is 250 ticks. After stop(), a further second of clock time adds
  // none.
  EXPECT_EQ(ticks, 4000 / 16);
  ticker.stop();
  clock.advance(1000ms);
  EXPECT_EQ(ticks, 4000 / 16);
}

// The value rises linearly from 0 at 0 ms to 1 at 800 ms and falls back to 0.5 by 1200. Scale is
// 1.2 at the peak and 1.0 at rest.
TEST(TypingPulseTest, PulsesAndSettlesSmoothly) {
  TypingPulse pulse;
  EXPECT_FALSE(pulse.isAnimating(0));
  pulse.setTyping(true, 0);
  EXPECT_DOUBLE_EQ(pulse.value(400), 0.5);
  EXPECT_DOUBLE_EQ(pulse.value(800), 1.0);
  EXPECT_DOUBLE_EQ(pulse.value(1200), 0.5);
  EXPECT_NEAR(pulse.scale(800), 1.2, 1e-9);
  // Off in the middle of a swing: back to rest in v x 800 ms, linearly.
  pulse.setTyping(false, 1000);  // value 0.75
  // Settling from 0.75 takes 0.75·800 = 600 ms and ends at 1600. At 1200 the value has dropped by
  // 200/800, to 0.5.
  EXPECT_DOUBLE_EQ(pulse.value(1200), 0.5);
  EXPECT_TRUE(pulse.isAnimating(1500));
  EXPECT_FALSE(pulse.isAnimating(1600));
  EXPECT_DOUBLE_EQ(pulse.scale(1600), 1.0);
  EXPECT_DOUBLE_EQ(pulse.scale(5000), 1.0);
  // Off when already at rest stops at once.
  pulse.setTyping(true, 2000);
  // Switching on and off at the same instant leaves the value at 0, so there is nothing to settle.
  pulse.setTyping(false, 2000);
  EXPECT_FALSE(pulse.isAnimating(2000));
}

}  // namespace
}  // namespace tavrello::chat

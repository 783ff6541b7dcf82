/*
 * Drives SoundService through fake players and a virtual clock, so every delay and time-out is
 * reached by advancing time by hand rather than by waiting. A request creates or replaces a player
 * at once, but the sound itself starts only after a 100 ms wait, and stopping a player happens on
 * the next turn of the loop; the tests step the clock to each of these edges. The factory keeps
 * every player it made in creation order, and the log capture records the service's lines, so the
 * tests can read both afterwards. The second fixture adds an opener coroutine that opens the
 * output in the background, and the last suite checks the order in which findSoundsDirectory
 * searches for sound folders.
 */
#include "core/services/sound_service.h"
#include "fake_sound_player.h"
#include "log_capture.h"
#include "run_task.h"
#include "virtual_clock.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

namespace tavrello {
namespace {

using testing::FakeSoundPlayer;
using namespace std::chrono_literals;

// Used as maxDuration for the call sounds; tests reach it as kCallTimeout - 1ms and then one more
// millisecond to hit the exact boundary.
constexpr auto kCallTimeout = 30s;

class SoundFixture : public ::testing::Test {
 protected:
  // gtest calls TearDown before the fixture's members are destroyed, so timers still find the
  // clock, players and service alive.
  void TearDown() override { clock.advance(1s); }  // lets pending starts run out

  // Starts a sound and lets it begin (the 100 ms wait, then the next turn of the loop).
  void playAndStart(const QString& name, SoundService::PlayOptions options = {}) {
    sound.playSound(name, options);
    // Exactly the start wait: at 99 ms nothing has played, and at 100 ms the player has the path.
    clock.advance(100ms);
  }

  // Uses at(), so a wrong index throws instead of reading past the list; index 0 is the player
  // made at construction, and each replacement adds the next one.
  FakeSoundPlayer::Record& player(int index) { return *players.players.at(index); }

  // The clock, log and factory are declared before sound, so they already exist when its
  // constructor logs and creates player 0.
  testing::VirtualClock clock;
  testing::LogCapture log;
  testing::FakeSoundPlayerFactory players;
  // Read through the lambda on every request, so a test can switch silent mode after the service
  // exists.
  bool silent = false;
  SoundService sound{players.function(), [this]() { return silent; }, QStringLiteral("/opt/tavrello/assets/sounds"),
                     clock};
};

// Without an opener, the service creates its first player during construction.
TEST_F(SoundFixture, CreationPreparesOnePlayerAtFullVolume) {
  ASSERT_EQ(players.players.size(), 1u);
  EXPECT_EQ(player(0).volume, 1.0);
  EXPECT_TRUE(sound._initialized);
  EXPECT_EQ(log.lines(), (QStringList{"🔊 SoundService: Creating instance",
                                      "🔊 SoundService: Initializing audio service...",
                                      "🔊 SoundService: Audio service initialized"}));
}

// A looping sound releases player 0 and gets player 1 at once; its time-out counts from the start
// at 100 ms, so it stops 30.1 s after the request.
TEST_F(SoundFixture, RingingLoopsOnAFreshPlayerAndStopsItselfAtTheCallTimeout) {
  sound.playSound(QStringLiteral("ringing.mp3"), {.loop = true, .maxDuration = kCallTimeout});
  ASSERT_EQ(players.players.size(), 2u);
  EXPECT_TRUE(player(0).released);
  EXPECT_EQ(player(1).volume, 1.0);
  EXPECT_EQ(player(1).mode, SoundPlayer::ReleaseMode::loop);
  clock.advance(99ms);
  EXPECT_TRUE(player(1).played.isEmpty());
  clock.advance(1ms);
  EXPECT_EQ(player(1).played, QStringList{QStringLiteral("/opt/tavrello/assets/sounds/ringing.mp3")});
  EXPECT_TRUE(log.contains(
      QStringLiteral("🔊 SoundService: Playing from desktop path: /opt/tavrello/assets/sounds/ringing.mp3")));

  // In loop mode the end of the file changes nothing: the player stays playing until the time-out.
  player(1).finish();  // a looping sound never completes
  clock.advance(kCallTimeout - 1ms);
  EXPECT_TRUE(player(1).playing);
  EXPECT_TRUE(sound._isPlaying);

  clock.advance(1ms);
  EXPECT_TRUE(log.contains(QStringLiteral("🔊 SoundService: Max duration reached, stopping sound")));
  EXPECT_TRUE(log.contains(QStringLiteral("🔊 SoundService: Stopping sound: ringing.mp3")));
  EXPECT_FALSE(player(1).playing);
  EXPECT_FALSE(sound._isPlaying);
  EXPECT_FALSE(sound._currentSound.has_value());
}

// Player 1 rings from 100 ms; the decline at 5.1 s stops and releases it, then starts on player 2
// another 100 ms later.
TEST_F(SoundFixture, DeclineDuringRingingStopsTheRingAndStartsOnAFreshPlayerAbout100msLater) {
  playAndStart(QStringLiteral("ringing.mp3"), {.loop = true, .maxDuration = kCallTimeout});
  clock.advance(5s);
  log.clear();

  sound.playSound(QStringLiteral("decline.wav"));
  EXPECT_TRUE(log.contains(QStringLiteral("🔊 SoundService: Stopping previous sound")));
  EXPECT_TRUE(log.contains(QStringLiteral("🔊 SoundService: Recreating audio player")));
  // Runs the work posted for the current instant without moving time; the old player's stop and
  // release happen here, not inside playSound.
  clock.advance(0ms);
  EXPECT_FALSE(player(1).playing);
  EXPECT_TRUE(player(1).released);
  ASSERT_EQ(players.players.size(), 3u);
  EXPECT_EQ(sound._currentSound, QStringLiteral("decline.wav"));

  clock.advance(99ms);
  EXPECT_TRUE(player(2).played.isEmpty());
  clock.advance(1ms);
  EXPECT_EQ(player(2).played, QStringList{QStringLiteral("/opt/tavrello/assets/sounds/decline.wav")});
  EXPECT_EQ(player(2).mode, SoundPlayer::ReleaseMode::release);
  EXPECT_EQ(players.playingCount(), 1);

  // The decline ends by itself; the ring's time-out is gone with it.
  player(2).finish();
  EXPECT_TRUE(log.contains(QStringLiteral("🔊 SoundService: Sound completed: decline.wav")));
  EXPECT_FALSE(sound._isPlaying);
  clock.advance(2min);
  // Two minutes is well past the ring's 30 s limit, so a leftover timer would have logged by now.
  EXPECT_FALSE(log.contains(QStringLiteral("🔊 SoundService: Max duration reached, stopping sound")));
}

// The ring keeps playing untouched: no player is made and _currentSound stays the ring.
TEST_F(SoundFixture, SilentModeChangesNothingAtAll) {
  playAndStart(QStringLiteral("ringing.mp3"), {.loop = true, .maxDuration = kCallTimeout});
  silent = true;
  log.clear();

  sound.playSound(QStringLiteral("decline.wav"));
  clock.advance(1s);

  EXPECT_EQ(log.lines(), (QStringList{"🔊 SoundService: Attempting to play sound: decline.wav",
                                      "🔊 SoundService: Silent mode is on, skipping sound"}));
  EXPECT_EQ(players.players.size(), 2u);
  EXPECT_TRUE(player(1).playing);
  EXPECT_EQ(sound._currentSound, QStringLiteral("ringing.mp3"));
  // The ring keeps its own time-out.
  clock.advance(kCallTimeout);
  // By now 31 s have passed since the ring started, past its 30 s limit.
  EXPECT_FALSE(player(1).playing);
}

TEST_F(SoundFixture, StopSoundStopsTheCurrentPlayerOnTheNextTurnOfTheLoop) {
  playAndStart(QStringLiteral("calling.wav"), {.loop = true, .maxDuration = kCallTimeout});
  log.clear();
  // The flag and the log change inside the task; the player itself is stopped only on the next
  // turn.
  testing::runTask(sound.stopSound());
  EXPECT_FALSE(sound._isPlaying);
  EXPECT_EQ(log.lines(), (QStringList{"🔊 SoundService: Stopping sound: calling.wav",
                                      "🔊 SoundService: Sound stop attempt completed"}));
  clock.advance(0ms);
  EXPECT_FALSE(player(1).playing);
  EXPECT_EQ(player(1).stops, 1);
}

// The stop at 50 ms comes before the 100 ms start, so no player receives a path even two minutes
// on.
TEST_F(SoundFixture, ASoundStoppedBeforeItStartedNeverStarts) {
  sound.playSound(QStringLiteral("ringing.mp3"), {.loop = true, .maxDuration = kCallTimeout});
  clock.advance(50ms);
  sound.stopSound();  // the call was answered before the ring began
  clock.advance(2min);
  EXPECT_EQ(players.playingCount(), 0);
  for (const auto& p : players.players) EXPECT_TRUE(p->played.isEmpty());
}

// The second request lands 50 ms into the first one's wait; across all players only the newer file
// is ever played.
TEST_F(SoundFixture, ANewerSoundWithinTheStartWaitReplacesTheEarlierOne) {
  sound.playSound(QStringLiteral("calling.wav"), {.loop = true, .maxDuration = kCallTimeout});
  clock.advance(50ms);
  sound.playSound(QStringLiteral("notonline.wav"));
  clock.advance(2min);
  QStringList played;
  for (const auto& p : players.players) played += p->played;
  EXPECT_EQ(played, QStringList{QStringLiteral("/opt/tavrello/assets/sounds/notonline.wav")});
}

TEST_F(SoundFixture, PlaybackFailuresAreLoggedAndEndInSilence) {
  // Refused at once (no such file).
  sound.playSound(QStringLiteral("missing.wav"));
  // Set after playSound because player 1 exists only from that call, and before 100 ms because
  // play() runs then.
  player(1).failPlay = QStringLiteral("Sound file not found");
  clock.advance(100ms);
  EXPECT_TRUE(log.contains(QStringLiteral("❌ SoundService: Error playing sound on platform thread: Sound file not found")));
  EXPECT_FALSE(sound._isPlaying);

  // Failing later, while playing.
  log.clear();
  playAndStart(QStringLiteral("accepted.wav"));
  ASSERT_TRUE(player(2).playing);
  // A failure reported while playing takes the same stop path as a normal stop, and no timed stop
  // fires afterward.
  player(2).fail(QStringLiteral("Could not open audio device"));
  EXPECT_TRUE(log.contains(QStringLiteral("❌ SoundService: Error playing sound on platform thread: Could not open audio device")));
  EXPECT_TRUE(log.contains(QStringLiteral("🔊 SoundService: Stopping sound: accepted.wav")));
  EXPECT_FALSE(sound._isPlaying);
  clock.advance(1min);
  EXPECT_FALSE(log.contains(QStringLiteral("🔊 SoundService: Max duration reached, stopping sound")));
}

TEST_F(SoundFixture, APlayerThatCannotBeCreatedIsReportedAndTheNextSoundTriesAgain) {
  auto factory = players.function();
  int failures = 1;
  SoundService flaky{[&]() -> std::unique_ptr<SoundPlayer> {
                       // Throws only on the first call: failures goes from 1 to 0 there, and every
                       // later call reaches the real factory.
                       if (failures-- > 0) throw std::runtime_error("no output device");
                       return factory();
                     },
                     []() { return false; }, QStringLiteral("/s"), clock};
  EXPECT_TRUE(log.contains(QStringLiteral("❌ SoundService: Error initializing audio: no output device")));
  EXPECT_FALSE(flaky._initialized);

  flaky.playSound(QStringLiteral("attention.wav"));
  clock.advance(100ms);
  // last() rather than an index, because the failed creation added no player to the list.
  EXPECT_EQ(players.last().played, QStringList{QStringLiteral("/s/attention.wav")});
}

// The output opening in the background, 400 ms after creation (the opener's own wait).
constexpr auto kOpening = 400ms;

// startedAtMs of -1 skips the timing check; requests must be in rising time order, since the test
// advances by differences.
struct OpeningCase {
  const char* label;
  std::vector<std::pair<int, QString>> requests;  // ms after creation: a sound's file name, or "stop"
  bool openingFails = false;
  QStringList played;  // file names, in the order they started
  int startedAtMs = -1;  // when the last played sound began
  friend void PrintTo(const OpeningCase& c, std::ostream* out) { *out << c.label; }
};

class OutputOpening : public ::testing::TestWithParam<OpeningCase> {
 protected:
  // The opener waits kOpening on the virtual clock and then may throw; returning the prvalue is
  // guaranteed copy elision, so no copy or move of the service is needed.
  SoundService makeService(bool fails) {
    return SoundService(players.function(), []() { return false; }, QStringLiteral("/s"), clock,
                        [this, fails]() -> QCoro::Task<void> {
                          co_await delay(clock, kOpening);
                          if (fails) throw std::runtime_error("no sound server");
                        });
  }
  // Flattens every player's played paths, in creation order, down to their file names.
  QStringList played() const {
    QStringList names;
    for (const auto& p : players.players) {
      for (const QString& path : p->played) names << path.section(QLatin1Char('/'), -1);
    }
    return names;
  }

  testing::VirtualClock clock;
  testing::LogCapture log;
  testing::FakeSoundPlayerFactory players;
};

TEST_F(OutputOpening, CreationReturnsBeforeTheOutputIsOpen) {
  SoundService sound = makeService(false);
  EXPECT_TRUE(players.players.empty());
  EXPECT_FALSE(sound._initialized);
  EXPECT_EQ(log.lines(), (QStringList{"🔊 SoundService: Creating instance", "🔊 SoundService: Initializing audio service..."}));
  clock.advance(kOpening);
  EXPECT_TRUE(sound._initialized);
  ASSERT_EQ(players.players.size(), 1u);
  EXPECT_EQ(players.last().volume, 1.0);
  EXPECT_EQ(log.lines().last(), QStringLiteral("🔊 SoundService: Audio service initialized"));
}

// Example: a ring asked for at 0 waits for the opening at 400 ms, then 100 ms more; the fiftieth
// 10 ms step sets startedAt to 500.
TEST_P(OutputOpening, SoundsAskedForMeanwhile) {
  const OpeningCase& c = GetParam();
  SoundService sound = makeService(c.openingFails);
  int now = 0;
  int startedAt = -1;
  for (const auto& [at, request] : c.requests) {
    clock.advance(std::chrono::milliseconds(at - now));
    now = at;
    if (request == QLatin1String("stop")) {
      sound.stopSound();
    } else {
      sound.playSound(request);
    }
  }
  // Step in 10 ms so that the start of the last sound is seen.
  for (int step = 0; step < 300; ++step) {
    clock.advance(10ms);
    now += 10;
    // Needs a non-empty list, so cases that expect nothing played leave startedAt at -1.
    if (startedAt < 0 && !played().isEmpty() && played().size() == c.played.size()) startedAt = now;
  }
  EXPECT_EQ(played(), c.played);
  if (c.startedAtMs >= 0) {
    EXPECT_EQ(startedAt, c.startedAtMs);
  }
  if (c.openingFails) {
    EXPECT_TRUE(log.contains(QStringLiteral("❌ SoundService: Error initializing audio: no sound server")));
  }
}

// The newest-of-several case also starts at 500 because the dropped request leaves no delay
// behind; the late request at 450 starts at 550.
INSTANTIATE_TEST_SUITE_P(
    Sound, OutputOpening,
    ::testing::Values(
        // Opens at 400 ms; the sound starts on a fresh player the usual 100 ms later.
        OpeningCase{"PlaysOnceTheOutputIsOpen", {{0, "ringing.mp3"}}, false, {"ringing.mp3"}, 500},
        OpeningCase{"AStopMeanwhileCancelsIt", {{0, "ringing.mp3"}, {200, "stop"}}, false, {}},
        OpeningCase{"OnlyTheNewestOfSeveralPlays", {{0, "calling.wav"}, {150, "notonline.wav"}}, false,
                    {"notonline.wav"}, 500},
        OpeningCase{"AfterTheOutputIsOpenAsUsual", {{450, "accepted.wav"}}, false, {"accepted.wav"}, 550},
        // A failed opening is reported; the sound still tries a fresh player.
        OpeningCase{"AFailedOpeningStillTriesTheSound", {{0, "attention.wav"}}, true, {"attention.wav"}, 500}),
    [](const ::testing::TestParamInfo<OpeningCase>& info) { return std::string(info.param.label); });

struct FolderCase {
  const char* label;
  // Only these are created, so every other candidate folder is absent.
  QStringList existing;  // folders made below the temporary root
  QString expected;      // relative to the root
  friend void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.label; }
};

class SoundsFolder : public ::testing::TestWithParam<FolderCase> {};

// Cases show the order: program/assets/sounds, then program/../share/tavrello/assets/sounds, then
// a data folder's tavrello/assets/sounds, and last cwd/assets/sounds, which is returned even when
// it does not exist.
TEST_P(SoundsFolder, PrefersTheProgramThenTheDataFolderThenTheWorkingDirectory) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  for (const QString& dir : GetParam().existing) ASSERT_TRUE(QDir(root.path()).mkpath(dir));
  const QString found = findSoundsDirectory(root.filePath(QStringLiteral("prefix/bin")),
                                            {root.filePath(QStringLiteral("xdg1")), root.filePath(QStringLiteral("xdg2"))},
                                            root.filePath(QStringLiteral("cwd")));
  // The expected path is cleaned, so a match also shows that the result has no ".." left from the
  // share lookup.
  EXPECT_EQ(found, QDir::cleanPath(root.filePath(GetParam().expected)));
}

INSTANTIATE_TEST_SUITE_P(
    Sound, SoundsFolder,
    ::testing::Values(
        FolderCase{"NextToTheProgram",
                   {"prefix/bin/assets/sounds", "prefix/share/tavrello/assets/sounds"},
                   "prefix/bin/assets/sounds"},
        FolderCase{"InstalledBesideBin",
                   {"prefix/share/tavrello/assets/sounds", "xdg1/tavrello/assets/sounds"},
                   "prefix/share/tavrello/assets/sounds"},
        FolderCase{"SystemDataFolder", {"xdg2/tavrello/assets/sounds"}, "xdg2/tavrello/assets/sounds"},
        FolderCase{"WorkingDirectoryFallback", {"prefix/bin"}, "cwd/assets/sounds"}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavrello

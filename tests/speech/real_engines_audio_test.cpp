// The real engines, playing into whatever PulseAudio server the environment names (ctest runs
// this binary through tests/support/audio_env.sh, which starts one with a null sink).
#include "core/services/preferences_keys.h"
#include "core/services/settings_service.h"
#include "core/services/sound_service.h"
#include "core/services/tts_service.h"
#include "log_capture.h"
#include "platform/key_value_store.h"
#include "platform/sound_player.h"
#include "platform/speech_engine.h"
#include "platform/start_on_login.h"
#include "run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QProcess>
#include <QScopeGuard>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>

// Memory that libpulse and libflite keep until the process ends (not ours to free).
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\nleak:libflite.so\n"; }

namespace tavrello {
namespace {

using namespace std::chrono_literals;

const QString kSoundsDir = QStringLiteral(TAVRELLO_SOUNDS_SOURCE_DIR);

// Real playback takes real time; every wait is bounded.
constexpr int kSoundLimitMs = 15000;
constexpr int kSpeechLimitMs = 30000;

// Why audio cannot be tested here, or empty when a server answers.
QString audioUnavailable() {
#if defined(Q_OS_WIN)
  return QString();
#else
  static const QString reason = []() -> QString {
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    if (!pactl.waitForStarted(5000)) return QStringLiteral("pactl is not installed, cannot reach an audio server");
    if (!pactl.waitForFinished(5000)) {
      pactl.kill();
      pactl.waitForFinished(1000);
      return QStringLiteral("the audio server does not answer");
    }
    if (pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0) {
      return QStringLiteral("no audio server is reachable (run under tests/support/audio_env.sh)");
    }
    return QString();
  }();
  return reason;
#endif
}

#define SKIP_WITHOUT_AUDIO()                                    \
  do {                                                          \
    const QString why = audioUnavailable();                     \
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();      \
  } while (false)

class NoStartOnLogin final : public StartOnLogin {
 public:
  QCoro::Task<CommandResult> check() override { co_return CommandResult{}; }
  QString updateCommand(bool) const override { return QString(); }
  QCoro::Task<CommandResult> update(bool) override { co_return CommandResult{}; }
};

// Settings kept in memory with speech turned on.
struct SpeechSettings {
  std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
  SettingsService settings{[store = store]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return store; },
                           std::make_shared<NoStartOnLogin>()};
  SpeechSettings() {
    store->setBool(QString::fromLatin1(prefkeys::kTextToSpeech), true);
    testing::runTask(settings.init());
  }
};

class RealSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_AUDIO();
    qunsetenv("TAVRELLO_SPEECH_ENGINE");  // the default choice: flite inside the process
  }
};

TEST_F(RealSpeech, FliteReportsTheEndOfEachTextOnce) {
  testing::LogCapture log;
  auto engine = SpeechEngine::createPlatform();
  int finished = 0;
  engine->setCompletionHandler([&]() { ++finished; });
  for (int i = 1; i <= 2; ++i) {
    QElapsedTimer elapsed;
    elapsed.start();
    testing::runTask(engine->speak(QStringLiteral("Sentence number %1 of this test.").arg(i)));
    EXPECT_TRUE(QTest::qWaitFor([&]() { return finished == i; }, kSpeechLimitMs));
    EXPECT_GT(elapsed.elapsed(), 500);  // played in real time, not dropped
  }
  QTest::qWait(300);
  EXPECT_EQ(finished, 2);
  EXPECT_FALSE(log.containsPrefix(QStringLiteral("Speech engine error")));
}

TEST_F(RealSpeech, StopCutsATextShortAndTheNextTextSpeaks) {
  auto engine = SpeechEngine::createPlatform();
  int finished = 0;
  engine->setCompletionHandler([&]() { ++finished; });
  testing::runTask(engine->speak(
      QStringLiteral("This rather long sentence is stopped well before it could reach its natural end.")));
  QTest::qWait(500);
  testing::runTask(engine->stop());
  QTest::qWait(300);
  EXPECT_EQ(finished, 0);  // a stopped text reports no end
  testing::runTask(engine->speak(QStringLiteral("Done.")));
  EXPECT_TRUE(QTest::qWaitFor([&]() { return finished == 1; }, kSpeechLimitMs));
}

TEST_F(RealSpeech, TheServiceSpeaksQueuedTextsToTheirEnd) {
  testing::LogCapture log;
  SpeechSettings s;
  TTSService tts{s.settings, &SpeechEngine::createPlatform};
  testing::runTask(tts.init());
  ASSERT_TRUE(tts.isReady());
  EXPECT_FALSE(testing::runTask(tts.getAvailableVoices()).isEmpty());
  EXPECT_FALSE(s.settings.generalSettings().ttsVoice.isEmpty());  // the first run stored a voice

  QElapsedTimer elapsed;
  elapsed.start();
  tts.speak(QStringLiteral("Hello. This sentence is spoken by the flite engine."));
  tts.speak(QStringLiteral("Word"));
  tts.speak(QStringLiteral("And this one follows it."));
  EXPECT_TRUE(tts._isSpeaking);
  EXPECT_EQ(tts._queue.size(), 2u);
  EXPECT_TRUE(QTest::qWaitFor([&]() { return !tts._isSpeaking && tts._queue.empty(); }, kSpeechLimitMs));
  // Every end was reported by the engine (the watchdog did not step in: its line is absent), and
  // the sentences took real time to speak. The total is not bounded from above: three texts on a
  // loaded machine under sanitizers can take longer than one watchdog period without any fault.
  EXPECT_FALSE(log.contains(QStringLiteral("TTS utterance did not finish in time, moving on")));
  EXPECT_FALSE(log.containsPrefix(QStringLiteral("Error speaking text: ")));
  EXPECT_FALSE(log.containsPrefix(QStringLiteral("Speech engine error")));
  EXPECT_GT(elapsed.elapsed(), 1000);
}

struct SoundFile {
  const char* name;
  int durationMs;
  friend void PrintTo(const SoundFile& file, std::ostream* out) { *out << file.name; }
};

class RealSound : public ::testing::TestWithParam<SoundFile> {
 protected:
  void SetUp() override { SKIP_WITHOUT_AUDIO(); }
};

TEST_P(RealSound, PlaysToItsEnd) {
  const QString path = QDir(kSoundsDir).filePath(QString::fromLatin1(GetParam().name));
  ASSERT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
  auto player = SoundPlayer::createPlatform();
  bool finished = false;
  QStringList errors;
  player->setVolume(1.0);
  player->setReleaseMode(SoundPlayer::ReleaseMode::release);
  player->setCompletionHandler([&]() { finished = true; });
  player->setErrorHandler([&](const QString& error) { errors << error; });

  QElapsedTimer elapsed;
  elapsed.start();
  player->play(path);
  EXPECT_TRUE(QTest::qWaitFor([&]() { return finished || !errors.isEmpty(); }, kSoundLimitMs));
  EXPECT_TRUE(finished);
  EXPECT_EQ(errors, QStringList());
  // Played at its own pace, not cut short.
  EXPECT_GE(elapsed.elapsed(), GetParam().durationMs * 8 / 10);
  player->release();
}

INSTANTIATE_TEST_SUITE_P(Audio, RealSound,
                         ::testing::Values(SoundFile{"ringing.mp3", 2000}, SoundFile{"calling.wav", 2400},
                                           SoundFile{"accepted.wav", 590}, SoundFile{"decline.wav", 660},
                                           SoundFile{"finished.wav", 760}, SoundFile{"notonline.wav", 550},
                                           SoundFile{"attention.wav", 720}),
                         [](const ::testing::TestParamInfo<SoundFile>& info) {
                           return QString::fromLatin1(info.param.name).section(QLatin1Char('.'), 0, 0).toStdString();
                         });

TEST(RealSoundLoop, ALoopingSoundKeepsPlayingUntilStopped) {
  SKIP_WITHOUT_AUDIO();
  auto player = SoundPlayer::createPlatform();
  bool finished = false;
  QStringList errors;
  player->setReleaseMode(SoundPlayer::ReleaseMode::loop);
  player->setCompletionHandler([&]() { finished = true; });
  player->setErrorHandler([&](const QString& error) { errors << error; });
  player->play(QDir(kSoundsDir).filePath(QStringLiteral("accepted.wav")));  // 0.6 s long
  QTest::qWait(2000);
  EXPECT_FALSE(finished);
  EXPECT_EQ(errors, QStringList());
  player->stop();
  player->release();
}

// A sound server that stops taking sound (its sink suspended) leaves the player neither playing
// nor finished forever: it reports the stall once the sound has had twice its length and 5 s more.
TEST(RealSoundStall, AnOutputThatStopsTakingSoundIsReportedAsAnError) {
  SKIP_WITHOUT_AUDIO();
  auto pactl = [](const QStringList& args) { return QProcess::execute(QStringLiteral("pactl"), args); };
  ASSERT_EQ(pactl({QStringLiteral("suspend-sink"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("1")}), 0);
  const auto resume =
      qScopeGuard([&]() { pactl({QStringLiteral("suspend-sink"), QStringLiteral("@DEFAULT_SINK@"), QStringLiteral("0")}); });

  auto player = SoundPlayer::createPlatform();
  bool finished = false;
  QStringList errors;
  player->setCompletionHandler([&]() { finished = true; });
  player->setErrorHandler([&](const QString& error) { errors << error; });
  QElapsedTimer elapsed;
  elapsed.start();
  player->play(QDir(kSoundsDir).filePath(QStringLiteral("calling.wav")));  // 2.4 s long
  EXPECT_TRUE(QTest::qWaitFor([&]() { return finished || !errors.isEmpty(); }, 2 * 2400 + 5000 + 3000));
  EXPECT_FALSE(finished);
  EXPECT_EQ(errors, QStringList{QStringLiteral("The audio output stopped taking sound")});
  EXPECT_GE(elapsed.elapsed(), 2 * 2400 + 5000) << "not before the sound had its time";
  player->release();
}

// What cannot be played is refused by play() itself, before any output is opened, so the
// caller's error path runs at once rather than a silent player never ending.
TEST(RealSoundErrors, AFileThatIsNotASoundIsRefusedByPlay) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return file.fileName();
  };
  // A WAV header that promises samples and holds none.
  QByteArray emptyWave("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xac\0\0\x02\0\x10\0data\0\0\0\0", 44);
  const struct {
    QString path;
    const char* expected;
  } cases[] = {
      {dir.filePath(QStringLiteral("missing.wav")), "Sound file not found"},
      {write(QStringLiteral("text.wav"), "not a sound at all\n"), "Cannot decode"},
      {write(QStringLiteral("empty.mp3"), QByteArray()), "Cannot decode"},
      {write(QStringLiteral("silent.wav"), emptyWave), "Cannot decode"},
  };
  for (const auto& c : cases) {
    auto player = SoundPlayer::createPlatform();
    QStringList errors;
    player->setErrorHandler([&](const QString& error) { errors << error; });
    try {
      player->play(c.path);
      ADD_FAILURE() << "played " << c.path.toStdString();
    } catch (const std::exception& error) {
      EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith(QLatin1String(c.expected)))
          << c.path.toStdString() << ": " << error.what();
    }
    QTest::qWait(50);
    EXPECT_EQ(errors, QStringList()) << "reported twice: " << c.path.toStdString();
    player->release();
  }
}

TEST(RealSoundService, PlaysASoundEffectToItsEnd) {
  SKIP_WITHOUT_AUDIO();
  testing::LogCapture log;
  SoundService sound{&SoundPlayer::createPlatform, []() { return false; }, kSoundsDir};
  sound.playSound(QStringLiteral("finished.wav"));
  EXPECT_TRUE(QTest::qWaitFor(
      [&]() { return log.contains(QStringLiteral("🔊 SoundService: Sound completed: finished.wav")); }, kSoundLimitMs));
  EXPECT_FALSE(sound._isPlaying);
  EXPECT_FALSE(log.containsPrefix(QStringLiteral("❌")));
}

// Quitting right after a sound: the audio engine goes down with the process while the sound server
// may still be telling it about the output that closed. Each run is a process of its own.
TEST(RealSoundExit, TheProcessExitsCleanlyWithAnOutputOpenOrJustClosed) {
  SKIP_WITHOUT_AUDIO();
  const QString sound = QDir(kSoundsDir).filePath(QStringLiteral("finished.wav"));
  for (const QString& mode : {QStringLiteral("stop"), QStringLiteral("open")}) {
    for (int run = 1; run <= 5; ++run) {
      QProcess probe;
      probe.setProcessChannelMode(QProcess::MergedChannels);
      probe.start(QStringLiteral(TAVRELLO_AUDIO_EXIT_PROBE), {sound, mode});
      ASSERT_TRUE(probe.waitForFinished(kSoundLimitMs)) << mode.toStdString();
      const std::string output = probe.readAll().toStdString();
      EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << mode.toStdString() << " run " << run << ": " << output;
      EXPECT_EQ(probe.exitCode(), 0) << mode.toStdString() << " run " << run << ": " << output;
    }
  }
}

}  // namespace
}  // namespace tavrello

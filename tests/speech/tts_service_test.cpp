/*
 * Tests the text-to-speech service against a fake speech engine, settings kept in memory and a
 * virtual clock. The tests cover queueing, creating the engine lazily, stopping, a per-utterance
 * watchdog, failure handling, applying settings, listing voices and the voice chosen at
 * initialisation. The fixture registers the service as the settings' speech listener, so a
 * settings update made in a test reaches the service as it would in the application. Time moves
 * only when a test advances the clock. An utterance ends when its duration timer fires in the fake
 * engine or when the test calls finishUtterance. Parameterised suites cover failing initialisation
 * at two points and six voice-selection cases.
 */
#include "core/services/preferences_keys.h"
#include "core/services/settings_service.h"
#include "core/services/tts_service.h"
#include "fake_speech_engine.h"
#include "log_capture.h"
#include "platform/key_value_store.h"
#include "platform/start_on_login.h"
#include "run_task.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tavrello {
namespace {

using testing::FakeSpeechEngine;
using testing::runTask;
using namespace std::chrono_literals;

// Start-on-login stub: its checks and updates report a default CommandResult and its command is
// empty, so settings can initialise without touching the system.
class NoStartOnLogin final : public StartOnLogin {
 public:
  QCoro::Task<CommandResult> check() override { co_return CommandResult{}; }
  QString updateCommand(bool) const override { return QString(); }
  QCoro::Task<CommandResult> update(bool) override { co_return CommandResult{}; }
};

// A speech service over a fake engine and real settings kept in memory, wired as in the
// application (the settings call back into the service on every change).
class TtsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Speech is switched on in the store before settings load it; with it off, speak would drop
    // every text (see SpeakDropsTexts...).
    store->setBool(QString::fromLatin1(prefkeys::kTextToSpeech), true);
    settings.setSpeechListener(&tts);
    runTask(settings.init());
  }

  // Writes the voice straight into the store and reloads, so init finds it saved, rather than
  // going through updateGeneralSettings, which would call back into the service.
  void setSavedVoice(const QString& voice) {
    store->setString(QString::fromLatin1(prefkeys::kTtsVoice), voice);
    runTask(settings._loadSettings());
  }

  // The factory hands this same record to every engine it makes and keeps it, so a test may set
  // voices or failures before init creates the engine.
  FakeSpeechEngine::Record& engine() { return *engines.record; }

  testing::VirtualClock clock;
  testing::LogCapture log;
  // Shared by the test, which reads and writes keys directly, and the settings loader below, which
  // returns this same pointer on each load.
  std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
  SettingsService settings{[store = store]() -> QCoro::Task<std::shared_ptr<KeyValueStore>> { co_return store; },
                           std::make_shared<NoStartOnLogin>()};
  testing::FakeSpeechEngineFactory engines;
  // Declared after settings, engines and clock because members are constructed in declaration
  // order and the service takes all three at construction.
  TTSService tts{settings, engines.function(), clock};
};

TEST_F(TtsFixture, WordsArrivingTogetherAreSpokenOneByOneInArrivalOrder) {
  // Makes the fake end each utterance by itself after 350ms of virtual time.
  engine().utteranceDuration = 350ms;
  runTask(tts.init());
  ASSERT_TRUE(tts.isReady());

  QStringList words;
  for (int i = 0; i < 10; ++i) {
    words << QStringLiteral("word%1").arg(i);
    tts.speak(words.last());
    clock.advance(100ms);  // ten words within a second, each longer than the gap
  }
  // Each word takes 350ms, so by the one-second mark only about three have started (at 0, 350 and
  // 700ms); the rest are still queued.
  EXPECT_LT(engine().spoken.size(), 10);  // still working through the queue
  // Ten words at 350ms need 3.5s in all, so five more seconds drains the queue.
  clock.advance(5s);

  EXPECT_EQ(engine().spoken, words);
  EXPECT_EQ(engine().overlaps, 0);
  // Once drained, the service is idle with nothing left waiting.
  EXPECT_FALSE(tts._isSpeaking);
  EXPECT_TRUE(tts._queue.empty());
}

// The engine costs its start-up at the first word, not at the program's start; that first word
// is not lost to it.
TEST_F(TtsFixture, TheEngineIsMadeOnTheFirstWordWhichIsSpoken) {
  // Loading settings alone does not create an engine.
  EXPECT_EQ(engines.created, 0);  // settings loaded and wired to the service
  // What a conversation does with each incoming word.
  auto arrives = [this](QString word) -> QCoro::Task<void> {
    // init is awaited for every word; the second call must reuse the engine made by the first
    // (checked after "again").
    co_await tts.init();
    tts.speak(word);
  };
  runTask(arrives(QStringLiteral("hello")));
  EXPECT_EQ(engines.created, 1);
  ASSERT_TRUE(tts.isReady());
  EXPECT_EQ(engine().spoken, QStringList{QStringLiteral("hello")});
  // Without this end, "again" would wait in the queue and only "hello" would be spoken.
  engines.engine->finishUtterance();
  runTask(arrives(QStringLiteral("again")));
  EXPECT_EQ(engines.created, 1);
  EXPECT_EQ(engine().spoken, (QStringList{"hello", "again"}));
}

TEST_F(TtsFixture, StopMidUtteranceEmptiesTheQueueAndLaterWordsSpeakNormally) {
  runTask(tts.init());
  // "one" goes to the engine at once; "two" and "three" wait in the queue.
  for (const char* word : {"one", "two", "three"}) tts.speak(QString::fromLatin1(word));
  ASSERT_EQ(engine().spoken, QStringList{QStringLiteral("one")});

  // stop calls the engine's stop once and discards the two queued words.
  runTask(tts.stop());
  EXPECT_EQ(engine().stops, 1);
  EXPECT_TRUE(tts._queue.empty());
  EXPECT_FALSE(tts._isSpeaking);
  // A minute later nothing has revived the discarded words.
  clock.advance(1min);
  EXPECT_EQ(engine().spoken, QStringList{QStringLiteral("one")});

  tts.speak(QStringLiteral("four"));
  tts.speak(QStringLiteral("five"));
  // Speaking restarts at once: "four" reaches the engine and "five" queues behind it.
  EXPECT_EQ(engine().spoken.size(), 2);
  engines.engine->finishUtterance();
  // Each end hands over the next queued word, so the two ends give "five" and then leave the
  // service idle.
  engines.engine->finishUtterance();
  EXPECT_EQ(engine().spoken, (QStringList{"one", "four", "five"}));
  EXPECT_EQ(engine().overlaps, 0);
  EXPECT_FALSE(tts._isSpeaking);
}

TEST_F(TtsFixture, AnUtteranceThatNeverEndsIsGivenUpSoTheQueueMovesOn) {
  runTask(tts.init());
  tts.speak(QStringLiteral("stuck"));
  tts.speak(QStringLiteral("next"));

  // The watchdog length depends on the text, so the test asks the service for it; one millisecond
  // short of it, "stuck" is still current.
  clock.advance(TTSService::watchdogFor(QStringLiteral("stuck")) - 1ms);
  EXPECT_EQ(engine().spoken, QStringList{QStringLiteral("stuck")});
  // At the deadline the service gives up on "stuck", stops the engine and hands over "next".
  clock.advance(1ms);
  EXPECT_EQ(engine().spoken, (QStringList{"stuck", "next"}));
  EXPECT_EQ(engine().stops, 1);  // the abandoned text is stopped so its late end cannot end "next"
  EXPECT_TRUE(log.contains(QStringLiteral("TTS utterance did not finish in time, moving on")));

  // A normal end cancels the watchdog of that text.
  engines.engine->finishUtterance();
  clock.advance(10min);
  EXPECT_EQ(engine().stops, 1);
}

TEST_F(TtsFixture, AFailedHandOverIsLoggedAndTheNextTextFollows) {
  runTask(tts.init());
  tts.speak(QStringLiteral("first"));
  tts.speak(QStringLiteral("broken"));
  tts.speak(QStringLiteral("third"));
  // Armed after "first" was handed over, so it hits the next speak call, which is "broken"; the
  // fake clears it as it throws.
  engine().failSpeak = QStringLiteral("audio device busy");
  // Ending "first" makes the service hand over "broken", which throws; the service logs the error
  // and goes straight on to "third".
  engines.engine->finishUtterance();

  EXPECT_TRUE(log.contains(QStringLiteral("Error speaking text: audio device busy")));
  EXPECT_EQ(engine().spoken, (QStringList{"first", "third"}));
  // "third" is still being spoken.
  EXPECT_TRUE(tts._isSpeaking);
}

TEST_F(TtsFixture, SpeakDropsTextsWhileSpeechIsOffOrTheEngineIsNotReady) {
  // Dropped: the engine does not exist before init.
  tts.speak(QStringLiteral("before init"));
  runTask(tts.init());
  // Turning speech off through settings reaches the service through the listener.
  runTask(settings.updateGeneralSettings(settings.generalSettings().copyWith({.textToSpeech = false})));
  tts.speak(QStringLiteral("while off"));
  runTask(settings.updateGeneralSettings(settings.generalSettings().copyWith({.textToSpeech = true})));
  tts.speak(QStringLiteral("while on"));
  // Of the three texts, only the one sent while speech was on and the engine ready reaches the
  // engine.
  EXPECT_EQ(engine().spoken, QStringList{QStringLiteral("while on")});
}

TEST_F(TtsFixture, UpdateSettingsAppliesTheStoredRatePitchAndVoice) {
  runTask(tts.init());
  // Init applies rate and pitch once each; 0.5 and 1.0 are what the settings hold when nothing was
  // stored for them.
  EXPECT_EQ(engine().rates, std::vector<double>{0.5});
  EXPECT_EQ(engine().pitches, std::vector<double>{1.0});
  // Clearing here leaves only the lines the update writes.
  log.clear();

  // The update reaches the service through the listener, which applies the new rate, pitch and
  // voice.
  runTask(settings.updateGeneralSettings(
      settings.generalSettings().copyWith({.ttsRate = 0.8, .ttsPitch = 1.5, .ttsVoice = QStringLiteral("Zira")})));

  EXPECT_EQ(engine().rates.back(), 0.8);
  EXPECT_EQ(engine().pitches.back(), 1.5);
  ASSERT_FALSE(engine().selectedVoices.empty());
  // The voice is selected with the locale "en-US".
  EXPECT_EQ(engine().selectedVoices.back(), (FakeSpeechEngine::VoiceChoice{"Zira", "en-US"}));
  EXPECT_EQ(log.lines(), (QStringList{"Updating TTS settings...", "Setting voice to: Zira",
                                      "Setting Windows voice to: Zira", "TTS settings updated successfully"}));
}

TEST_F(TtsFixture, GetAvailableVoicesListsTheNamesInEngineOrderWithoutEmptyOnes) {
  // The middle voice has an empty name and must be skipped.
  engine().voices = {FakeSpeechEngine::voice(QStringLiteral("Zira")), FakeSpeechEngine::voice(QString()),
                     FakeSpeechEngine::voice(QStringLiteral("Hedda"), QStringLiteral("de-DE"))};
  // Before init there is no engine to ask, so the list is empty.
  EXPECT_TRUE(runTask(tts.getAvailableVoices()).isEmpty());  // not initialised yet
  runTask(tts.init());
  log.clear();

  EXPECT_EQ(runTask(tts.getAvailableVoices()), (QStringList{"Zira", "Hedda"}));
  // The engine's list is logged as it came, empty name included, and the filtered names after it.
  EXPECT_EQ(log.lines(),
            (QStringList{"Getting available TTS voices...",
                         "Raw Windows voices data: [{locale: en-US, name: Zira}, {locale: en-US, name: }, "
                         "{locale: de-DE, name: Hedda}]",
                         "Processed Windows voices: [Zira, Hedda]"}));

  // Consumed by the next voices call, which throws; the service logs the error and returns an
  // empty list.
  engine().failVoices = QStringLiteral("engine gone");
  EXPECT_TRUE(runTask(tts.getAvailableVoices()).isEmpty());
  EXPECT_TRUE(log.contains(QStringLiteral("Error getting available voices: engine gone")));
}

// Where init fails: a failed initialisation is final.
enum class FailAt { create, voices };
// Lets gtest print the parameter by name in test output.
void PrintTo(FailAt at, std::ostream* out) { *out << (at == FailAt::create ? "create" : "voices"); }

class TtsFailedInit : public TtsFixture, public ::testing::WithParamInterface<FailAt> {};

TEST_P(TtsFailedInit, LeavesSpeechOffForGood) {
  engine().voices = {FakeSpeechEngine::voice(QStringLiteral("Zira"))};
  // Either making the engine throws, or making it succeeds and listing voices during init throws.
  if (GetParam() == FailAt::create) engines.failCreate = QStringLiteral("no engine");
  else engine().failVoices = QStringLiteral("no engine");

  runTask(tts.init());
  EXPECT_TRUE(log.contains(QStringLiteral("Error initializing TTS: no engine")));
  EXPECT_FALSE(tts.isReady());
  // Init counts as done even though it failed and is no longer in progress, which is what makes
  // later calls skip it.
  EXPECT_TRUE(tts._isInitialized);
  EXPECT_FALSE(tts._isInitializing);

  log.clear();
  // Neither a second init nor updateSettings tries again: no second engine is made and the log
  // holds only the skip line.
  runTask(tts.init());
  runTask(tts.updateSettings());
  EXPECT_EQ(engines.created, 1);
  EXPECT_EQ(log.lines(), (QStringList{"TTS already initialized or initializing, skipping..."}));
  EXPECT_TRUE(runTask(tts.getAvailableVoices()).isEmpty());
  tts.speak(QStringLiteral("hello"));
  // speak neither queues nor speaks once init has failed.
  EXPECT_TRUE(tts._queue.empty());
  EXPECT_TRUE(engine().spoken.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Tts, TtsFailedInit, ::testing::Values(FailAt::create, FailAt::voices));

// The voice chosen at initialisation.
struct VoiceCase {
  const char* label;
  // The entries the engine lists, built with v() below or any other QVariant.
  QVariantList voices;
  // Voice saved in the store before init; empty means none saved.
  QString saved;
  QString selected;  // empty: no voice selected, the engine keeps its default
  // Voice that settings and the store hold after init.
  QString stored;
  // Lets gtest print a case by its label.
  friend void PrintTo(const VoiceCase& c, std::ostream* out) { *out << c.label; }
};

class TtsVoiceChoice : public TtsFixture, public ::testing::WithParamInterface<VoiceCase> {};

TEST_P(TtsVoiceChoice, FollowsSavedThenEnglishThenFirst) {
  const VoiceCase& c = GetParam();
  engine().voices = c.voices;
  // A voice is saved only when the case names one, so the first-run path can be tested.
  if (!c.saved.isEmpty()) setSavedVoice(c.saved);

  runTask(tts.init());

  EXPECT_TRUE(tts.isReady());
  // An empty selected field means init must call no voice selection at all.
  if (c.selected.isEmpty()) {
    EXPECT_TRUE(engine().selectedVoices.empty());
  } else {
    ASSERT_EQ(engine().selectedVoices.size(), 1u);
    EXPECT_EQ(engine().selectedVoices.front(), (FakeSpeechEngine::VoiceChoice{c.selected, "en-US"}));
  }
  EXPECT_EQ(settings.generalSettings().ttsVoice, c.stored);
  EXPECT_EQ(store->getString(QString::fromLatin1(prefkeys::kTtsVoice)).value_or(QString()), c.stored);
  // A first run has nothing saved yet still picks a voice; only then does init store the choice
  // and log the first-run line.
  const bool firstRun = c.saved.isEmpty() && !c.selected.isEmpty();
  EXPECT_EQ(log.contains(QStringLiteral("First run - setting voice to: ") + c.selected), firstRun);
  // Storing the voice calls back into updateSettings, which must not re-enter init's work.
  EXPECT_EQ(log.count(QStringLiteral("TTS already initialized or initializing, skipping...")), firstRun ? 1 : 0);
  // Init applies its own choice without running updateSettings's work.
  EXPECT_FALSE(log.contains(QStringLiteral("Updating TTS settings...")));
  EXPECT_EQ(log.lines().last(), QStringLiteral("TTS initialized successfully on windows"));
}

// Builds a voice entry, reading the name as UTF-8; the locale defaults to "en-US".
QVariant v(const char* name, const char* locale = "en-US") {
  return FakeSpeechEngine::voice(QString::fromUtf8(name), QString::fromLatin1(locale));
}

// Cases with nothing saved expect a name containing "English" or "EN-GB" to be chosen over earlier
// entries, otherwise the first entry. An empty list, or a first entry that is not a voice map,
// selects and stores nothing. A saved voice is selected even when the engine does not list it.
// Every selection uses the locale "en-US", whatever the listed locale.
INSTANTIATE_TEST_SUITE_P(
    Tts, TtsVoiceChoice,
    ::testing::Values(
        VoiceCase{"NoEnglishTakesTheFirst", {v("Hedda", "de-DE"), v("Hortense", "fr-FR")}, {}, "Hedda", "Hedda"},
        VoiceCase{"EnglishInTheName",
                  {v("Hedda", "de-DE"), v("Microsoft Zira Desktop - English (United States)")},
                  {},
                  "Microsoft Zira Desktop - English (United States)",
                  "Microsoft Zira Desktop - English (United States)"},
        VoiceCase{"EnGbInTheName", {v("kal"), v("Hazel EN-GB", "en-GB")}, {}, "Hazel EN-GB", "Hazel EN-GB"},
        VoiceCase{"EmptyListKeepsTheDefault", {}, {}, {}, {}},
        VoiceCase{"FirstEntryNotAVoice", {QVariant(QStringLiteral("kal")), v("Hedda", "de-DE")}, {}, {}, {}},
        VoiceCase{"SavedVoiceWins", {v("Microsoft David - English (United States)")}, "Hedda", "Hedda", "Hedda"}),
    [](const ::testing::TestParamInfo<VoiceCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavrello

/*
 * Tests the conversation controller over ChatRig's recording services and virtual time. The tests
 * cover the call-established announcement and the greeting, contact lookup, per-word haptic
 * decisions, word lifetimes and animation identity, console privacy, the peer's typing markers,
 * speech start-up, every hang-up path, disposal and the settings routes. The last two tests swap
 * in a real WebRTCService on the fake engine. There, words and markers travel over an actual data
 * channel, and the verification code appears only once that channel opens.
 */
#include "chat_fixture.h"

#include "core/chat/word_timeline.h"
#include "core/models/call_history_entry.h"
#include "core/services/webrtc_service.h"
#include "core/util/verification_code.h"
#include "fake_peer_connection.h"

#include <gtest/gtest.h>

namespace tavrello::chat {
namespace {

using namespace std::chrono_literals;
using testing::ChatRig;
using testing::LogCapture;
using testing::peer;

// Opening sends call-established and asks for key focus. The greeting appears at 500 ms and stays
// 13500 ms, leaving at 14000 ms, and is neither spoken nor felt.
TEST(ChatOpening, AnnouncesTheCallAndShowsTheGreetingForItsTime) {
  ChatRig rig;
  auto chat = rig.open();
  ASSERT_EQ(rig.signaling.size(), 1u);
  // The session id comes from services.currentSessionId; username and targetUsername come from the
  // logged-in user and the params.
  EXPECT_EQ(rig.signaling[0].dump(),
            R"({"type":"call-established","sessionId":"1767268800000","username":"alice","targetUsername":"bob"})");
  EXPECT_EQ(rig.view.calls, QStringList{"keyFocus"});
  rig.clock.advance(499ms);
  EXPECT_TRUE(chat->incomingWords().isEmpty());
  rig.clock.advance(1ms);
  EXPECT_EQ(chat->incomingWords(), QStringList{kGreetingWord});
  rig.clock.advance(13499ms);
  EXPECT_EQ(chat->incomingWords().size(), 1);
  rig.clock.advance(1ms);
  EXPECT_TRUE(chat->incomingWords().isEmpty());
  EXPECT_TRUE(rig.log.contains(QStringLiteral("Removing added word: READY ... \u2728")));
  EXPECT_TRUE(rig.spoken.isEmpty());
  EXPECT_TRUE(rig.haptics.impacts.isEmpty());
}

// Two history entries match bob. The expected "Bobby" shows that the first match in list order is
// used, not the last one.
TEST(ChatOpening, LooksTheContactUpWhenNoneIsGiven) {
  ChatRig rig;
  rig.history = {CallHistoryEntry{"carol", QDateTime(), true, AppContact("Carol", "carol", 1)},
                 CallHistoryEntry{"bob", QDateTime(), true, AppContact("Bobby", "bob", 2)},
                 CallHistoryEntry{"bob", QDateTime(), true, AppContact("Old Bob", "bob", 5)}};
  auto chat = rig.open(std::nullopt);
  // Lets the getHistory coroutine finish before the contact is read.
  rig.clock.advance(10ms);
  ASSERT_TRUE(chat->contact().has_value());
  EXPECT_EQ(chat->contact()->name, "Bobby");
}

// Incoming words at given times after opening; which of them vibrate.
struct VibrationCase {
  const char* name;
  bool greeting;
  bool haptics;
  std::vector<std::pair<int, QString>> events;  // ms after opening; "<send>" sends a word
  QStringList impacts;
};

void PrintTo(const VibrationCase& c, std::ostream* os) { *os << c.name; }

class Vibration : public ::testing::TestWithParam<VibrationCase> {};

TEST_P(Vibration, DecidesPerWord) {
  const VibrationCase& c = GetParam();
  ChatRig rig;
  rig.general.showWelcomeMessage = c.greeting;
  rig.general.hapticFeedback = c.haptics;
  auto chat = rig.open();
  qint64 at = 0;
  // Event times are absolute, so the clock advances only by the gap since the previous event, e.g.
  // 0, then 1000, then 1000 again for events at 0, 1000 and 2000.
  for (const auto& [ms, word] : c.events) {
    rig.clock.advance(Milliseconds(ms - at));
    at = ms;
    if (word == "<send>") chat->composer().tapPreset("Yes");
    else chat->receive(peer(word));
  }
  // The extra 500 ms lets the medium impulse that follows the last heavy one fire.
  rig.clock.advance(500ms);
  EXPECT_EQ(rig.haptics.impacts, c.impacts);
}

INSTANTIATE_TEST_SUITE_P(
    Chat, Vibration,
    ::testing::Values(
        VibrationCase{"FirstWordWithoutGreeting", false, true, {{100, "hi"}}, {"heavy@100", "medium@200"}},
        VibrationCase{"SoonAfterGreeting", true, true, {{1500, "hi"}}, {}},
        VibrationCase{"ThreeSecondsAfterGreeting", true, true, {{3500, "hi"}}, {"heavy@3500", "medium@3600"}},
        VibrationCase{"BurstOneSecondApart", false, true, {{0, "a"}, {1000, "b"}, {2000, "c"}, {5000, "d"}},
                      {"heavy@0", "medium@100", "heavy@5000", "medium@5100"}},
        VibrationCase{"AfterAnOutgoingWord", false, true, {{0, "a"}, {500, "<send>"}, {1000, "b"}},
                      {"heavy@0", "medium@100", "heavy@1000", "medium@1100"}},
        VibrationCase{"SwitchedOff", false, false, {{0, "a"}, {5000, "b"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatReceiving, WordsAreShownForThirteenSecondsAndEchoesIgnored) {
  ChatRig rig;
  rig.general.showWelcomeMessage = false;
  auto chat = rig.open();
  QStringList announced;
  QObject::connect(chat.get(), &ChatController::incomingWordArrived, [&](const QString& w) { announced << w; });
  chat->receive(peer("hi"));
  // A message from "me" is an echo of this side and is neither shown nor announced.
  chat->receive(Message{"mine", "me"});
  rig.clock.advance(1000ms);
  chat->receive(peer("hi"));
  EXPECT_EQ(chat->incomingWords(), (QStringList{"hi", "hi"}));
  EXPECT_EQ(announced, (QStringList{"hi", "hi"}));
  // Each "hi" leaves 13000 ms after its own arrival: the first at 13000 ms, the second at 14000
  // ms.
  rig.clock.advance(12000ms);
  EXPECT_EQ(chat->incomingWords(), QStringList{"hi"});
  rig.clock.advance(1000ms);
  EXPECT_TRUE(chat->incomingWords().isEmpty());
}

// "ok" said at 0 s and again at 10 s: the second keeps its own animation and leaves 13 s after it
// came, in both directions (it must not take over the first one's finished clock at 13 s).
TEST(ChatDisplay, ARepeatedWordKeepsItsOwnAnimation) {
  // Runs the same sequence for received words and for preset-sent words.
  for (const bool incoming : {true, false}) {
    SCOPED_TRACE(incoming ? "incoming" : "outgoing");
    ChatRig rig;
    rig.general.showWelcomeMessage = false;
    auto chat = rig.open();
    const auto words = [&]() { return incoming ? chat->incomingWordList() : chat->outgoingWordList(); };
    const auto specs = [&]() {
      return buildWordSpecs(chat->outgoingWordList(), chat->incomingWordList(), rig.chat, DisplayVariant::conversation);
    };
    WordTimeline timeline;
    const auto redraw = [&]() { timeline.update(specs(), rig.clock.nowMs()); };
    const auto say = [&]() {
      if (incoming) chat->receive(peer("ok"));
      else chat->composer().tapPreset("ok");
      redraw();
    };
    // The first "ok" is said at start and the second at start + 10000 ms; their ids must differ
    // even though the text is the same.
    const qint64 start = rig.clock.nowMs();
    say();
    rig.clock.advance(10000ms);
    say();
    ASSERT_EQ(words().size(), 2u);
    const quint64 second = words()[1].id;
    EXPECT_NE(words()[0].id, second);

    // At 13000 ms the first "ok" is gone and only the second remains.
    rig.clock.advance(3000ms);
    redraw();
    ASSERT_EQ(words().size(), 1u);
    EXPECT_EQ(words()[0].id, second);
    const QString identity = specs().at(0).identity;
    // The second word's animation started when it arrived, 10000 ms after start, so it is 3000 ms
    // into its run rather than finished.
    EXPECT_EQ(timeline.startOf(identity), start + 10000);
    EXPECT_NEAR(timeline.progress(identity, rig.clock.nowMs()), 3000.0 / 5320.0, 1e-9);
    EXPECT_TRUE(timeline.isRunning(rig.clock.nowMs()));

    rig.clock.advance(10000ms);
    EXPECT_TRUE(words().empty());
  }
}

// The words of a conversation reach the console only where the user allowed it (debug mode).
TEST(ChatConsole, WordsAreWrittenOnlyWhereConversationContentMayBe) {
  // Hidden is checked first; a fresh rig and capture per mode keep the two runs apart.
  for (const auto content : {LogCapture::Content::hidden, LogCapture::Content::shown}) {
    ChatRig rig;
    rig.general.showWelcomeMessage = false;
    LogCapture console(content);
    auto chat = rig.open();
    chat->receive(peer("quokka"));
    chat->composer().textChanged("marmalade ");
    // 14000 ms is past both the auto-send delay for "marmalade" and the removal of "quokka", so
    // every listed line has had its chance to be written.
    rig.clock.advance(14000ms);
    ASSERT_TRUE(rig.channel.contains("marmalade"));
    ASSERT_TRUE(chat->incomingWords().isEmpty());
    const bool shown = content == LogCapture::Content::shown;
    for (const char* line : {"Received message: quokka", "Removing message: quokka",
                             "Triggering haptic feedback for word: quokka", " *** Sending current word: marmalade"}) {
      EXPECT_EQ(console.contains(line), shown) << line;
    }
    EXPECT_EQ(console.mentions("quokka") || console.mentions("marmalade"), shown)
        << console.lines().join('\n').toStdString();
  }
}

// A start marker begins the peer's typing pulse, and another one resets its timeout.
TEST(ChatReceiving, TypingMarkersAndTheirTimeout) {
  ChatRig rig;
  auto chat = rig.open();
  chat->receive(peer("__TYPING_START__"));
  EXPECT_TRUE(chat->isPeerTyping());
  rig.clock.advance(3000ms);
  chat->receive(peer("__TYPING_START__"));
  // The second marker came at 3000 ms; typing still shows at 6499 ms and stops at 6500 ms, 3500 ms
  // after it.
  rig.clock.advance(3499ms);
  EXPECT_TRUE(chat->isPeerTyping());
  rig.clock.advance(1ms);
  EXPECT_FALSE(chat->isPeerTyping());
  EXPECT_TRUE(rig.log.contains("Typing timeout reached, stopping animation"));

  chat->receive(peer("__TYPING_START__"));
  chat->receive(peer("hello"));
  EXPECT_TRUE(chat->isPeerTyping()) << "a word does not end the pulse";
  // An explicit stop ends the pulse at once and cancels the timeout, so no timeout line appears in
  // the next 5000 ms.
  chat->receive(peer("__TYPING_STOP__"));
  EXPECT_FALSE(chat->isPeerTyping());
  rig.log.clear();
  rig.clock.advance(5000ms);
  EXPECT_FALSE(rig.log.contains("Typing timeout reached, stopping animation"));
  EXPECT_FALSE(chat->incomingWords().contains("__TYPING_START__"));
}

// Speech starts out not ready and takes 800 ms to initialize, which starts on the first incoming
// word.
TEST(ChatReceiving, FirstWordStartsSpeechAndWordsDuringItsStartAreNotSpoken) {
  ChatRig rig;
  rig.general.textToSpeech = true;
  rig.general.showWelcomeMessage = false;
  rig.ttsReady = false;
  rig.ttsInitTime = 800ms;
  auto chat = rig.open();
  chat->receive(peer("one"));
  // "two" arrives at 300 ms, during initialization, and is shown but never spoken.
  rig.clock.advance(300ms);
  chat->receive(peer("two"));
  EXPECT_EQ(chat->incomingWords(), (QStringList{"one", "two"})) << "shown before speech is ready";
  // At 900 ms initialization has finished and only "one" has been spoken.
  rig.clock.advance(600ms);
  EXPECT_EQ(rig.spoken, QStringList{"one"});
  chat->receive(peer("three"));
  rig.clock.advance(10ms);
  EXPECT_EQ(rig.spoken, (QStringList{"one", "three"}));
  // The haptic impulse of the first word came after the wait for speech.
  EXPECT_EQ(rig.haptics.impacts.first(), "heavy@800");
}

// The first answer cancels the hang-up and ticks do-not-ask-again, which switches the setting off.
TEST(ChatHangup, CancelWithDoNotAskAgainKeepsTheCallAndStopsAsking) {
  ChatRig rig;
  auto chat = rig.open();
  rig.view.answer = HangupConfirmation{false, true};
  rig.clock.run(chat->_handleHangup(true));
  EXPECT_FALSE(rig.general.confirmHangup);
  EXPECT_FALSE(chat->isHangingUp());
  EXPECT_EQ(rig.hangups, 0);

  // The dialog answer is now a dismissal, but since the dialog is no longer shown it does not
  // matter: the hang-up goes through.
  rig.view.answer.reset();
  rig.clock.run(chat->_handleHangup(true));
  EXPECT_EQ(rig.view.dialogs, 1) << "not asked again";
  EXPECT_EQ(rig.recorded, QStringList{"bob:1"});
  EXPECT_EQ(rig.signalingTypes(), (QStringList{"call-established", "hangup"}));
  EXPECT_EQ(rig.signaling.back().dump(),
            R"({"type":"hangup","sessionId":"1767268800000","username":"alice","targetUsername":"bob"})");
  EXPECT_EQ(rig.closes, 1);
  EXPECT_EQ(rig.hangups, 1);
  EXPECT_TRUE(rig.log.contains("** WebRTC closed"));

  // The controller is already hanging up, so onHangup stays at one.
  rig.clock.run(chat->_handleHangup(true));
  EXPECT_EQ(rig.hangups, 1) << "a second hang-up does nothing";
}

// A dismissed dialog neither hangs up nor touches the setting. Confirming without do-not-ask-again
// hangs up and keeps asking enabled.
TEST(ChatHangup, DismissedDialogChangesNothing) {
  ChatRig rig;
  auto chat = rig.open();
  rig.view.answer.reset();
  rig.clock.run(chat->_handleHangup(true));
  EXPECT_TRUE(rig.general.confirmHangup);
  EXPECT_FALSE(chat->isHangingUp());
  rig.view.answer = HangupConfirmation{true, false};
  rig.clock.run(chat->_handleHangup(true));
  EXPECT_TRUE(chat->isHangingUp());
  EXPECT_TRUE(rig.general.confirmHangup);
  EXPECT_EQ(rig.hangups, 1);
}

// Connected changes nothing. Failed ends the call without a dialog and without a hangup frame,
// since the link is gone.
TEST(ChatHangup, ConnectionLossRecordsTheCallRunsOnHangupOnceAndSendsNoHangup) {
  ChatRig rig;
  auto chat = rig.open();
  chat->_handleConnectionStateChange(PeerConnectionState::Connected);
  EXPECT_EQ(rig.hangups, 0);
  chat->_handleConnectionStateChange(PeerConnectionState::Failed);
  rig.clock.advance(10ms);
  EXPECT_EQ(rig.hangups, 1);
  EXPECT_EQ(rig.recorded, QStringList{"bob:1"});
  EXPECT_EQ(rig.signalingTypes(), QStringList{"call-established"});
  EXPECT_EQ(rig.view.dialogs, 0);
  // Later losses after the first are ignored: onHangup and the peer close stay at one.
  chat->_handleConnectionStateChange(PeerConnectionState::Disconnected);
  chat->_handleIceConnectionStateChange(IceConnectionState::Failed);
  rig.clock.advance(10ms);
  EXPECT_EQ(rig.hangups, 1);
  EXPECT_EQ(rig.closes, 1);
}

// The end sound is played before the peer is closed, as the events list keeps their order.
TEST(ChatHangup, IceLossPlaysTheEndSoundFirst) {
  ChatRig rig;
  auto chat = rig.open();
  chat->_handleIceConnectionStateChange(IceConnectionState::Disconnected);
  rig.clock.advance(10ms);
  EXPECT_EQ(rig.events, (QStringList{"play finished.wav", "close"}));
  EXPECT_EQ(rig.hangups, 1);
  EXPECT_EQ(rig.signalingTypes(), QStringList{"call-established"});
}

TEST(ChatHangup, FailedHistoryStillClosesAndLeaves) {
  ChatRig rig;
  // A history hook that throws must not stop the close and onHangup that follow it; the error is
  // logged instead.
  rig.services.updateHistory = [](QString, QDateTime, bool, std::optional<AppContact>) -> QCoro::Task<void> {
    throw std::runtime_error("disk full");
    co_return;
  };
  auto chat = rig.open();
  rig.view.answer = HangupConfirmation{true, false};
  rig.clock.run(chat->_handleHangup(true));
  EXPECT_EQ(rig.closes, 1);
  EXPECT_EQ(rig.hangups, 1);
  EXPECT_TRUE(rig.log.containsPrefix("Error recording call: disk full"));
}

// The pending "hal", the peer's typing timeout and the greeting due at 500 ms are all pending when
// dispose runs.
TEST(ChatDisposal, StopsTimersAndSpeechAndSendsNoStopMarker) {
  ChatRig rig;
  auto chat = rig.open();
  chat->composer().textChanged("hal");
  chat->receive(peer("__TYPING_START__"));
  chat->dispose();
  const QStringList channel = rig.channel;
  rig.clock.advance(20000ms);
  // Nothing new reaches the channel in 20 s: no auto-sent word and no stop marker.
  EXPECT_EQ(rig.channel, channel);
  EXPECT_EQ(rig.ttsStops, 1);
  EXPECT_TRUE(chat->incomingWords().isEmpty()) << "the greeting never came";
}

TEST(ChatSettingsRoutes, SpeechToggleAndSettingsReturn) {
  ChatRig rig;
  auto chat = rig.open();
  // Toggling turns speech on and updates the speech settings once.
  rig.clock.run(chat->toggleSpeech());
  EXPECT_TRUE(rig.general.textToSpeech);
  EXPECT_EQ(rig.ttsUpdates, 1);
  rig.clock.run(chat->openSettings("TTS"));
  rig.clock.run(chat->openSettings("Chat"));
  // Of the two returns from settings, only one more speech update follows, while keyboard
  // monitoring restarts after each.
  EXPECT_EQ(rig.ttsUpdates, 2);
  EXPECT_EQ(rig.log.count("***************************** ChatScreen _startKeyboardVisibilityMonitoring"), 2);
  chat->composer().textChanged("hal");
  rig.clock.advance(500ms);
  EXPECT_EQ(chat->composer().currentWord(), "hal") << "no on-screen keyboard: the monitor leaves the field alone";
  EXPECT_TRUE(chat->showsSettingsChip());
  // The chip is read live from debugMode, so flipping the rig's flag hides it without reopening.
  rig.debug = true;
  EXPECT_FALSE(chat->showsSettingsChip());
}

// The conversation over the real peer session and the fake engine.
TEST(ChatOverPeerSession, WordsAndMarkersTravelOnTheChannel) {
  tavrello::testing::VirtualClock clock;
  tavrello::testing::FakePeerConnectionFactory factory;
  // The peer session is created on its own clock; the controller uses the rig's clock.
  WebRTCService session(factory, {[](const nlohmann::ordered_json&) {}, []() -> QCoro::Task<void> { co_return; }},
                        {QStringLiteral("stun:127.0.0.1:19302"), false}, clock);
  tavrello::testing::runTask(session.initializePeerConnection("1767268800000", "bob", true));
  auto channel = factory.last()->channel();

  ChatRig rig;
  const ChatServices live = ChatServices::fromServices(session);
  rig.services.sendOnChannel = live.sendOnChannel;
  rig.services.currentSessionId = live.currentSessionId;
  rig.general.showWelcomeMessage = false;
  ChatParams params;
  params.targetUsername = "bob";
  params.contact = AppContact("Bob", "bob", 3);
  params.onHangup = [] {};
  ChatController chat(params, rig.services, &rig.view, rig.clock);
  chat.open(&session);

  QList<SendOutcome> outcomes;
  QObject::connect(&chat.composer(), &Composer::wordSent, [&](const QString&, SendOutcome o) { outcomes << o; });
  // The channel is still closed, so "early" fails with channelNotOpen.
  chat.composer().textChanged("early ");
  channel->setState(DataChannelState::Open);
  // Only the newly typed "hi" is sent; "early" is part of the previous words and is not resent.
  chat.composer().textChanged("early hi ");
  // A 300000-character preset is rejected as tooLarge, so it never reaches the channel.
  chat.composer().tapPreset(QString(300000, u'x'));
  EXPECT_EQ(outcomes, (QList<SendOutcome>{SendOutcome::channelNotOpen, SendOutcome::sent, SendOutcome::tooLarge}));
  EXPECT_EQ(channel->sent(), (QStringList{"hi"}));

  channel->receiveText("hello");
  channel->receiveText("__TYPING_START__");
  // Channel messages are delivered through the event loop, so they show up only after processing
  // events.
  tavrello::testing::VirtualClock::processEvents();
  EXPECT_EQ(chat.incomingWords(), QStringList{"hello"});
  EXPECT_TRUE(chat.isPeerTyping());
  EXPECT_EQ(rig.signaling.at(0).value("sessionId", ""), "1767268800000");
  chat.dispose();
}

TEST(ChatOverPeerSession, TheVerificationCodeIsShownOnceTheChannelOpens) {
  tavrello::testing::VirtualClock clock;
  tavrello::testing::FakePeerConnectionFactory factory;
  WebRTCService session(factory, {[](const nlohmann::ordered_json&) {}, []() -> QCoro::Task<void> { co_return; }},
                        {QStringLiteral("stun:127.0.0.1:19302"), false}, clock);
  tavrello::testing::runTask(session.initializePeerConnection("1767268800000", "bob", true));
  tavrello::testing::runTask(session.createOffer());
  const QString answer = tavrello::testing::FakeConnection::defaultSdp(
      "answer", tavrello::testing::FakeConnection::kOtherFingerprint);
  tavrello::testing::runTask(session.setRemoteDescription(answer, "answer"));

  ChatRig rig;
  rig.services.verificationCode = ChatServices::fromServices(session).verificationCode;
  ChatParams params;
  params.targetUsername = "bob";
  params.onHangup = [] {};
  ChatController chat(params, rig.services, &rig.view, rig.clock);
  chat.open(&session);
  // With the session set up but the channel not yet open, no code is shown.
  EXPECT_EQ(chat.verificationCode(), std::nullopt) << "not before the link is up";

  int changes = 0;
  QObject::connect(&chat, &ChatController::changed, [&] { ++changes; });
  // Opening the channel makes the code available and signals changed at least once.
  factory.last()->channel()->setState(DataChannelState::Open);
  tavrello::testing::VirtualClock::processEvents();
  EXPECT_EQ(chat.verificationCode(), QStringLiteral("872 281 366 781"));
  EXPECT_GE(changes, 1);
  chat.dispose();
}

}  // namespace
}  // namespace tavrello::chat

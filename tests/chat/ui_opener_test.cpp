#include "chat_fixture.h"

#include "core/services/webrtc_service.h"
#include "fake_peer_connection.h"
#include "run_task.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/chat/chat_screen.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tavrello {
namespace {

using namespace std::chrono_literals;
using chat::testing::ChatRig;

// Call control opens the conversation through the opener and is told through onHangup when it
// ends; the opener takes the route away whichever way the conversation ended.
struct OpenerRig : ChatRig {
  OpenerRig() : session(factory, {[](const nlohmann::ordered_json&) {}, []() -> QCoro::Task<void> { co_return; }},
                        {QStringLiteral("stun:127.0.0.1:19302"), false}, clock) {
    general.showWelcomeMessage = false;
    general.confirmHangup = false;
    testing::runTask(session.initializePeerConnection("1767268800000", "bob", true));
    navigator.resize(480, 720);
    navigator.push(home);
    navigator.show();
    params.targetUsername = "bob";
    params.contact = AppContact("Bob", "bob", 3);
    params.onHangup = [this] { ++told; };
  }

  // The conversation's services over the session, everything else recorded by the rig.
  chat::ChatServices servicesFor(WebRTCService& peer) {
    chat::ChatServices s = services;
    const chat::ChatServices live = chat::ChatServices::fromServices(peer);
    s.sendOnChannel = live.sendOnChannel;
    s.currentSessionId = live.currentSessionId;
    return s;
  }

  static void settle() {
    chat::testing::VirtualClock::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  testing::FakePeerConnectionFactory factory;
  WebRTCService session;
  Navigator navigator;
  QWidget* home = new QWidget;
  chat::ChatParams params;
  int told = 0;
};

TEST(ChatScreenOpenerTest, TheConversationIsARouteThatGoesWhenTheCallEnds) {
  OpenerRig rig;
  ChatScreenOpener opener(rig.navigator, [&](WebRTCService& peer) { return rig.servicesFor(peer); });

  // Opened: on top, bound to the session, and the peer is told the call is established.
  opener.openConversation(rig.session, rig.params);
  QPointer<ChatScreen> first = opener.screen();
  ASSERT_TRUE(first);
  EXPECT_EQ(rig.navigator.currentRoute(), first.data());
  EXPECT_EQ(first->controller().targetUsername(), "bob");
  EXPECT_EQ(rig.signalingTypes(), QStringList{"call-established"});
  QSignalSpy firstClosed(first.data(), &ChatScreen::closed);

  // The user hangs up: call control is told once and the route goes.
  first->hangupButton()->click();
  rig.clock.advance(10ms);
  OpenerRig::settle();
  EXPECT_EQ(rig.told, 1);
  EXPECT_FALSE(first);
  EXPECT_EQ(firstClosed.count(), 1);
  EXPECT_EQ(rig.navigator.currentRoute(), rig.home);
  EXPECT_EQ(opener.screen(), nullptr);

  // The link is lost: onHangup runs once, the route goes once.
  opener.openConversation(rig.session, rig.params);
  QPointer<ChatScreen> second = opener.screen();
  ASSERT_TRUE(second);
  rig.factory.last()->emitConnectionState(PeerConnectionState::Failed);
  rig.clock.advance(10ms);
  OpenerRig::settle();
  EXPECT_EQ(rig.told, 2);
  EXPECT_FALSE(second);
  EXPECT_EQ(rig.navigator.routeCount(), 1);
}

TEST(ChatScreenOpenerTest, CallControlClosesTheConversationUnderASettingsScreen) {
  OpenerRig rig;
  ChatScreenOpener opener(rig.navigator, [&](WebRTCService& peer) { return rig.servicesFor(peer); });
  opener.openConversation(rig.session, rig.params);
  QPointer<ChatScreen> first = opener.screen();
  ASSERT_TRUE(first);

  // Opening again replaces the conversation instead of stacking a second one.
  opener.openConversation(rig.session, rig.params);
  OpenerRig::settle();
  QPointer<ChatScreen> second = opener.screen();
  EXPECT_FALSE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(rig.navigator.routeCount(), 2);

  auto* settings = new QWidget;
  rig.navigator.push(settings);
  QSignalSpy closed(second.data(), &ChatScreen::closed);
  opener.closeConversation();
  OpenerRig::settle();
  EXPECT_FALSE(second) << "the conversation must not outlive its call behind another screen";
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(rig.navigator.currentRoute(), settings);
  EXPECT_EQ(rig.navigator.routeCount(), 2);
  EXPECT_EQ(rig.told, 0) << "closing from call control is not a hang-up of the conversation";
  opener.closeConversation();  // nothing left to close
  EXPECT_EQ(rig.navigator.routeCount(), 2);
}

}  // namespace
}  // namespace tavrello

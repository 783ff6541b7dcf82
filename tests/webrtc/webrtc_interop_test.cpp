// WebRTCService against headless Chromium, both roles, through the WebSocket fixture. Runs only
// inside a loopback-only network namespace (netns-run.sh).
#include "chromium_page.h"
#include "signaling_peer.h"
#include "ws_fixture.h"

#include <QCoreApplication>
#include <QDateTime>

#include <gtest/gtest.h>

#include <cstdio>

namespace tavrello::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kBrowserLimitMs = 30000;
constexpr int kSetUpLimitMs = 20000;

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ChromiumPage::browserPath().isEmpty()) GTEST_SKIP() << "chromium is not installed";
    SignalingPeer::relayCallMessages(relay);
  }

  QString pageErrors() const {
    QStringList errors;
    for (const auto& frame : relay.framesOfType(QStringLiteral("test-error"))) {
      errors.push_back(QString::fromStdString(frame.dump()));
    }
    return errors.join(u'\n');
  }

  bool waitForReport(const QString& kind, int limitMs) {
    return relay.waitForFrames(QStringLiteral("test-") + kind, 1, limitMs);
  }

  // Texts both ways once the link is up: the page echoes each of ours, then says something itself.
  void exchange(SignalingPeer& ours) {
    // The list mixes plain ASCII, accented Latin, a multi-code-point emoji sequence, CJK text and
    // a text that looks like a control marker, so every kind must come back unchanged as an
    // ordinary message.
    QStringList texts = {QStringLiteral("hello"), QStringLiteral("Grüße"), QStringLiteral("👩‍👩‍👧‍👦"),
                         QStringLiteral("日本語"), QStringLiteral("__TYPING_START__")};
    for (int i = 0; i < 100; ++i) texts.push_back(QStringLiteral("word%1 👍🏽").arg(i));
    // Each 😀 takes four bytes in UTF-8: 49999 × 4 = 199996, and "abcd" adds 4, which gives the
    // 200000 checked below.
    texts.push_back(QStringLiteral("😀").repeated(49999) + QStringLiteral("abcd"));  // 200 000 bytes
    for (const auto& text : texts) ours.service().sendMessage(text);
    // The wait is for a count only; the equality on the next lines then checks order and content
    // together.
    ASSERT_TRUE(WsFixture::waitUntil([&]() { return ours.received().size() >= texts.size(); }, 20000))
        << ours.received().size() << " of " << texts.size() << "\n" << pageErrors().toStdString();
    EXPECT_TRUE(ours.received() == texts);
    EXPECT_EQ(ours.received().last().toUtf8().size(), 200000);

    // The browser's own candidates reached us too (not only its answers to our checks).
    int browserCandidates = 0;
    for (const auto& frame : relay.framesOfType(QStringLiteral("ice-candidate"))) {
      // Frames carry the sender in "from"; only those from the page's own name count as
      // browser-gathered candidates.
      if (frame.value("from", "") == _page) ++browserCandidates;
    }
    EXPECT_GT(browserCandidates, 0);

    // Emptied so that first() below is the browser's own text and not a late echo.
    ours.clearReceived();
    relay.send(Json{{"type", "test-send"}, {"targetUsername", _page}, {"text", "from the browser 👋"}});
    ASSERT_TRUE(WsFixture::waitUntil([&]() { return !ours.received().isEmpty(); }, 5000));
    EXPECT_EQ(ours.received().first(), QStringLiteral("from the browser 👋"));

    // The page works the verification code out from the same two fingerprints: it is ours.
    relay.send(Json{{"type", "test-verify"}, {"targetUsername", _page}});
    ASSERT_TRUE(waitForReport(QStringLiteral("verification"), 5000)) << pageErrors().toStdString();
    const auto code = ours.service().verificationCode();
    ASSERT_TRUE(code.has_value());
    // The page reports its code in a "test-verification" frame; it must match ours character for
    // character.
    EXPECT_EQ(relay.framesOfType(QStringLiteral("test-verification")).at(0).value("code", ""), code->toStdString());
    // pageErrors() is empty only when the page sent no "test-error" frame during the whole
    // exchange.
    EXPECT_EQ(pageErrors(), QString());
  }

  WsFixture relay;
  // Must equal the name each test gives ChromiumPage, since it is the target of test-send and
  // test-verify and the "from" of its candidates.
  const std::string _page = "page";
};

TEST_F(InteropTest, OurCallerWithBrowserCallee) {
  SignalingPeer alice(QStringLiteral("alice"), relay.url());
  ChromiumPage page(relay.url(), QStringLiteral("page"));
  ASSERT_TRUE(page.started());
  ASSERT_TRUE(waitForReport(QStringLiteral("ready"), kBrowserLimitMs));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return alice.signalingOpen(); }));

  // The current epoch milliseconds serve as the session id, which makes it distinct from run to
  // run.
  alice.call(QStringLiteral("page"), QString::number(QDateTime::currentMSecsSinceEpoch()));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return alice.channelOpen(); }, kSetUpLimitMs))
      << alice.errors().join(u'\n').toStdString() << pageErrors().toStdString();
  // Our channel being open is not enough; the page must also report its own side open before texts
  // are sent.
  ASSERT_TRUE(waitForReport(QStringLiteral("open"), 5000));
  // The browser took our minimal offer and its answer is in the same minimal form.
  const auto answer = relay.framesOfType(QStringLiteral("webrtc-answer")).at(0)["answer"]["sdp"].get<std::string>();
  // The search includes the surrounding line feeds, so it matches a whole LF-separated line and
  // fails if the browser used CRLF.
  EXPECT_NE(answer.find("\na=setup:active\n"), std::string::npos);
  exchange(alice);
}

TEST_F(InteropTest, BrowserCallerWithOurCallee) {
  SignalingPeer alice(QStringLiteral("alice"), relay.url());
  ChromiumPage page(relay.url(), QStringLiteral("page"));
  ASSERT_TRUE(page.started());
  ASSERT_TRUE(waitForReport(QStringLiteral("ready"), kBrowserLimitMs));
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return alice.signalingOpen(); }));

  // Here the page is asked through the relay to start the call toward alice, which puts our
  // service in the callee role.
  relay.send(Json{{"type", "test-call"},
                  {"targetUsername", "page"},
                  {"callee", "alice"},
                  {"sessionId", std::to_string(QDateTime::currentMSecsSinceEpoch())}});
  ASSERT_TRUE(WsFixture::waitUntil([&]() { return alice.channelOpen(); }, kSetUpLimitMs))
      << alice.errors().join(u'\n').toStdString() << pageErrors().toStdString();
  ASSERT_TRUE(waitForReport(QStringLiteral("open"), 5000));
  // Unlike the caller test, this role must finish setup with no errors recorded on our side.
  EXPECT_EQ(alice.errors(), QStringList());
  exchange(alice);
}

}  // namespace
}  // namespace tavrello::testing

int main(int argc, char** argv) {
  // The Qt application object is created first so that the services' signals, timers and queued
  // events have a core application to run under.
  QCoreApplication app(argc, argv);
  // The check runs before gtest starts, so a wrong network exits with code 2 and no test is
  // reported as passed or skipped.
  if (!tavrello::testing::SignalingPeer::networkIsLoopbackOnly()) {
    std::fprintf(stderr, "These tests open real peer connections: run them through netns-run.sh.\n");
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

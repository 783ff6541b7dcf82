/*
 * Tests the deep-link service by playing the host side of its method channel. The host answers
 * getInitialLink with a fixed link or an error, and can push onDeepLink calls. The DeepLinks
 * fixture marks the bus subscription active, records the username of each callback request the bus
 * emits, and runs init, which asks the host for the initial link. A connected flag, read through a
 * lambda, lets the tests hold links until the connection is up, with virtual time driving the
 * wait.
 */
#include "core/services/deep_link_service.h"
#include "signaling_env.h"

#include <gtest/gtest.h>

namespace tavrello {
using namespace std::chrono_literals;
using testing::SignalingEnv;

namespace {

// The application's deep-link service with the host end of its channel in the test's hands.
struct DeepLinks : SignalingEnv {
  explicit DeepLinks(std::optional<QString> initialLink) {
    // Any method other than getInitialLink gets notImplemented. A missing link answers with the
    // error boom; otherwise the link is returned as the result.
    channels.hostEnd->setMethodCallHandler([initialLink](MethodCall call) -> QCoro::Task<MethodResult> {
      if (call.method != QLatin1String("getInitialLink")) co_return MethodResult::notImplemented();
      if (!initialLink) co_return MethodResult::error(QStringLiteral("boom"), QStringLiteral("no link today"));
      co_return MethodResult::success(initialLink->toStdString());
    });
    // The subscription is marked active and the listener attached before init, so a callback
    // raised while handling the initial link is recorded.
    bus.markSubscriptionActive();
    bus.onCallbackRequested.listen([this](const CallbackEvent& event) { requested.push_back(event.username); });
    testing::runTask(links.init());
  }

  void hostSends(const QString& url) {
    const auto result = testing::runTask(channels.hostEnd->invokeMethod(
        QStringLiteral("onDeepLink"), nlohmann::ordered_json{{"url", url.toStdString()}}));
    EXPECT_EQ(result.kind, MethodResult::Kind::success);
  }

  // The app end goes to the service and the host end stays with the test; both carry the deep-link
  // channel's name.
  MethodChannelPair channels = MethodChannelPair::create(QString::fromLatin1(kDeepLinkChannelName));
  // Starts connected, so the initial link is handled at once.
  bool connected = true;
  DeepLinkService links{channels.appEnd, bus, [this]() { return connected; }, clock};
  std::vector<QString> requested;
};

}  // namespace

TEST(DeepLinks, OnlyTheAppSchemeWithAUserNameBecomesACallback) {
  // Only the tavrello scheme with a host becomes a callback. The name is lowercased, and path,
  // query and fragment are dropped. An empty host, another scheme or an empty link yields none.
  const std::vector<std::pair<QString, std::vector<QString>>> cases = {
      {QStringLiteral("tavrello://Alice"), {QStringLiteral("alice")}},
      {QStringLiteral("tavrello://bob_2/ignored/path?x=1#frag"), {QStringLiteral("bob_2")}},
      {QStringLiteral("tavrello://"), {}},
      {QStringLiteral("https://example.com/alice"), {}},
      {QString(), {}},
  };
  for (const auto& [link, expected] : cases) {
    SCOPED_TRACE(link.toStdString());
    DeepLinks t(link);
    // Pending events run so any queued handling of the initial link completes.
    testing::VirtualClock::processEvents();
    EXPECT_EQ(t.requested, expected);
    EXPECT_TRUE(t.log.contains(QStringLiteral("Got Windows initial link: ") + link));
    EXPECT_TRUE(t.log.contains(QStringLiteral("Handling deep link: ") + link));
    // In every case no link is left pending.
    EXPECT_FALSE(t.links.pendingLink().has_value());
  }
}

TEST(DeepLinks, ALinkWaitsForTheConnectionAndANewerOneReplacesIt) {
  DeepLinks t{QString()};
  // While disconnected, an incoming link is held and no callback is raised.
  t.connected = false;
  t.hostSends(QStringLiteral("tavrello://second"));
  t.clock.advance(5s);
  EXPECT_TRUE(t.links.isWaiting());
  // A newer link replaces the pending one.
  t.hostSends(QStringLiteral("tavrello://Third"));
  EXPECT_EQ(t.links.pendingLink(), QStringLiteral("tavrello://Third"));
  t.clock.advance(5s);
  EXPECT_TRUE(t.requested.empty());

  t.connected = true;
  // Within one second of connecting, the pending link is handled once, with its name lowercased.
  t.clock.advance(1s);
  EXPECT_EQ(t.requested, std::vector<QString>{QStringLiteral("third")});
  EXPECT_TRUE(t.log.contains(QStringLiteral("WebSocket connected, processing Windows deep link: tavrello://Third")));
  EXPECT_FALSE(t.links.isWaiting());
  // Five more seconds bring no repeat.
  t.clock.advance(5s);
  EXPECT_EQ(t.requested.size(), 1u);
}

TEST(DeepLinks, AFailedInitialLinkIsLoggedAndLaterLinksStillArrive) {
  DeepLinks t(std::nullopt);
  EXPECT_TRUE(t.log.contains(QStringLiteral("Error getting Windows initial deep link: boom: no link today")));
  // An unknown method is answered with success and logged with its argument.
  const auto unknown = testing::runTask(t.channels.hostEnd->invokeMethod(QStringLiteral("somethingElse"), 7));
  EXPECT_EQ(unknown.kind, MethodResult::Kind::success);
  EXPECT_TRUE(t.log.contains(QStringLiteral("Received Windows unknown method call: somethingElse with arguments: 7")));
  t.hostSends(QStringLiteral("tavrello://ivy"));
  testing::VirtualClock::processEvents();
  // A later link still becomes a callback after the initial link failed.
  EXPECT_EQ(t.requested, std::vector<QString>{QStringLiteral("ivy")});
}

}  // namespace tavrello

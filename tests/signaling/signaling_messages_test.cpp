/*
 * Checks the pure message layer of the signaling protocol: builders that produce ordered JSON
 * objects, which toText serializes, and readers that pull typed fields out of incoming messages.
 * Builders are compared as exact text, so member order and which optional members appear are both
 * fixed. Readers turn absent or mistyped members into nullopt or null rather than failing, except
 * hangTime, which throws on a value that is present but not an integer.
 */
#include "core/services/signaling_messages.h"

#include <gtest/gtest.h>

namespace tavrello {
namespace sig = signaling;
using Json = nlohmann::ordered_json;

TEST(SignalingMessages, BuildersWriteExactlyTheseMembersInThisOrder) {
  const sig::IceCandidate candidate{QStringLiteral("candidate:1 1 udp 2122260223 192.0.2.2 5000 typ host ufrag Ab+1 network-id 1"),
                                    QStringLiteral("0"), 0, QStringLiteral("Ab+1")};
  const std::string platform = sig::kPlatformName;
  // Each pair is a built message and its exact text. The platform member comes from kPlatformName
  // so the expectations follow it; a nullopt token drops the token member, the reconnect form
  // carries isReconnect in place of platform, and a nullopt timeout drops the timeout member of
  // cancel-call.
  const std::vector<std::pair<Json, std::string>> cases = {
      {sig::registerUser("bob", QStringLiteral("t0k")),
       R"({"type":"register","username":"bob","platform":")" + platform + R"(","token":"t0k"})"},
      {sig::registerUser("bob", std::nullopt), R"({"type":"register","username":"bob","platform":")" + platform + R"("})"},
      {sig::registerReconnect("bob", QStringLiteral("t0k")),
       R"({"type":"register","username":"bob","isReconnect":true,"token":"t0k"})"},
      {sig::ping(QStringLiteral("bob")), R"({"from":"bob","type":"ping"})"},
      {sig::closeMessage("bob"), R"({"type":"close","username":"bob"})"},
      {sig::call("bob", "ann", "1780000000000"),
       R"({"type":"call","callerUsername":"bob","recipientUsername":"ann","sessionId":"1780000000000"})"},
      {sig::cancelCall("bob", "17", "ann", false),
       R"({"type":"cancel-call","callerUsername":"bob","sessionId":"17","targetUsername":"ann","timeout":false})"},
      {sig::cancelCall("bob", "17", "ann", true),
       R"({"type":"cancel-call","callerUsername":"bob","sessionId":"17","targetUsername":"ann","timeout":true})"},
      {sig::cancelCall("bob", "17", "ann", std::nullopt),
       R"({"type":"cancel-call","callerUsername":"bob","sessionId":"17","targetUsername":"ann"})"},
      {sig::acceptCall("17", "ann", "bob"),
       R"({"type":"accept-call","sessionId":"17","username":"ann","callerUsername":"bob","recipientUsername":"ann"})"},
      {sig::declineCall("17", "bob"), R"({"type":"decline-call","sessionId":"17","targetUsername":"bob"})"},
      {sig::busy("17", "bob"), R"({"type":"busy","sessionId":"17","targetUsername":"bob"})"},
      {sig::webrtcOffer("17", "v=0", "ann"),
       R"({"type":"webrtc-offer","sessionId":"17","offer":{"sdp":"v=0","type":"offer"},"targetUsername":"ann"})"},
      {sig::webrtcAnswer("17", "v=0", "bob"),
       R"({"type":"webrtc-answer","sessionId":"17","answer":{"sdp":"v=0","type":"answer"},"targetUsername":"bob"})"},
      {sig::iceCandidate("17", candidate, "ann"),
       R"({"type":"ice-candidate","sessionId":"17","candidate":{"candidate":"candidate:1 1 udp 2122260223 192.0.2.2 5000 typ host ufrag Ab+1 network-id 1","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"Ab+1"},"targetUsername":"ann"})"},
      {sig::callEstablished("17", "bob", "ann"),
       R"({"type":"call-established","sessionId":"17","username":"bob","targetUsername":"ann"})"},
      {sig::hangup("17", "bob", "ann"), R"({"type":"hangup","sessionId":"17","username":"bob","targetUsername":"ann"})"},
  };
  // Comparing as std::string lets a failure print both texts in full.
  for (const auto& [built, expected] : cases) EXPECT_EQ(sig::toText(built).toStdString(), expected);
}

TEST(SignalingMessages, UserFragmentComesFromTheCandidateLine) {
  // The fragment is the token after ufrag in the candidate line; a line without ufrag yields an
  // empty string, not an error.
  EXPECT_EQ(sig::usernameFragmentOf("candidate:1 1 udp 1 192.0.2.2 5000 typ host ufrag x9Yz network-cost 10"), "x9Yz");
  EXPECT_EQ(sig::usernameFragmentOf("candidate:1 1 udp 1 192.0.2.2 5000 typ host generation 0"), "");
}

TEST(SignalingMessages, HangTimeIsOptionalButMustBeAnInteger) {
  // Absent and null both mean no hang time, while zero is a real value and is returned as 0.
  EXPECT_EQ(sig::hangTime(Json{{"type", "pong"}}), std::nullopt);
  EXPECT_EQ(sig::hangTime(Json{{"hangTime", nullptr}}), std::nullopt);
  EXPECT_EQ(sig::hangTime(Json{{"hangTime", 30}}), 30);
  EXPECT_EQ(sig::hangTime(Json{{"hangTime", 0}}), 0);
  EXPECT_EQ(sig::hangTime(Json{{"hangTime", 4294967326LL}}), 4294967326LL) << "2^32 + 30 is not read as 30";
  // A present value of the wrong JSON type throws std::invalid_argument, so both a string holding
  // digits and a fractional number are refused.
  EXPECT_THROW(sig::hangTime(Json{{"hangTime", "30"}}), std::invalid_argument);
  EXPECT_THROW(sig::hangTime(Json{{"hangTime", 2.5}}), std::invalid_argument);
}

TEST(SignalingMessages, ReadersTolerateMissingAndMistypedMembers) {
  const auto push = sig::readPush(Json::parse(
      R"({"type":"push","title":"T","body":"B","payload":{"type":"call","username":"ann","avatar":"/a.png"}})"));
  EXPECT_EQ(push.payloadType, QStringLiteral("call"));
  EXPECT_EQ(push.username, QStringLiteral("ann"));
  EXPECT_EQ(sig::avatarAddress(push.avatar, "https://web.test"), QStringLiteral("https://web.test/a.png"));
  EXPECT_EQ(sig::avatarAddress(QStringLiteral("https://cdn/x.png"), "https://web.test"), QStringLiteral("https://cdn/x.png"));
  EXPECT_EQ(sig::avatarAddress(std::nullopt, "https://web.test"), std::nullopt);

  const auto offer = sig::readWebrtcOffer(Json::parse(R"({"sessionId":"17","offer":{"sdp":"v=0","type":"offer"}})"));
  // Absent members read as nullopt while the members that are present are still read.
  EXPECT_EQ(offer.callerUsername, std::nullopt);
  EXPECT_EQ(offer.sdp, QStringLiteral("v=0"));
  // A number where a string is expected reads as nullopt, not as its text.
  const auto incoming = sig::readIncomingCall(Json::parse(R"({"callerUsername":5,"sessionId":"17"})"));
  EXPECT_EQ(incoming.callerUsername, std::nullopt);
  EXPECT_EQ(incoming.sessionId, QStringLiteral("17"));
  const auto ice = sig::readIceCandidate(Json::parse(R"({"candidate":"not an object"})"));
  // A candidate that is not an object is read as JSON null.
  EXPECT_TRUE(ice.candidate.is_null());
  // A non-string type reads as an empty QString.
  EXPECT_EQ(sig::typeOf(Json::parse(R"({"type":7})")), QString());
}

}  // namespace tavrello

#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// The signaling wire format: every message type and key the client writes or reads, and the
// builders and readers that use them. No other file spells a wire key.
namespace tavrello::signaling {

using Message = nlohmann::ordered_json;

// ---- Message types ----
namespace type {
// Sent by the client
inline constexpr char kRegister[] = "register";
inline constexpr char kPing[] = "ping";
inline constexpr char kClose[] = "close";
inline constexpr char kCall[] = "call";
inline constexpr char kCancelCall[] = "cancel-call";
inline constexpr char kAcceptCall[] = "accept-call";
inline constexpr char kDeclineCall[] = "decline-call";
inline constexpr char kBusy[] = "busy";
inline constexpr char kWebrtcOffer[] = "webrtc-offer";
inline constexpr char kWebrtcAnswer[] = "webrtc-answer";
inline constexpr char kIceCandidate[] = "ice-candidate";
inline constexpr char kCallEstablished[] = "call-established";
inline constexpr char kHangup[] = "hangup";
// Received by the client (the relayed ones above arrive as well)
inline constexpr char kConnected[] = "connected";
inline constexpr char kRegistered[] = "registered";
inline constexpr char kPong[] = "pong";
inline constexpr char kCallInitiated[] = "call-initiated";
inline constexpr char kIncomingCall[] = "incoming-call";
inline constexpr char kCallAccepted[] = "call-accepted";
inline constexpr char kCallRejected[] = "call-rejected";
inline constexpr char kTargetBusy[] = "target-busy";
inline constexpr char kRecipientOffline[] = "recipient-offline";
inline constexpr char kUserNotRegistered[] = "user-not-registered";
inline constexpr char kCallCanceled[] = "call-canceled";
inline constexpr char kCallAnsweredElsewhere[] = "call-answered-elsewhere";
inline constexpr char kCallAlreadyAnswered[] = "call-already-answered";
inline constexpr char kCallEnded[] = "call-ended";
inline constexpr char kUserDisconnected[] = "user-disconnected";
inline constexpr char kError[] = "error";
inline constexpr char kPush[] = "push";
}  // namespace type

// ---- Keys ----
namespace key {
inline constexpr char kType[] = "type";
inline constexpr char kUuid[] = "uuid";
inline constexpr char kUsername[] = "username";
inline constexpr char kPlatform[] = "platform";
inline constexpr char kIsReconnect[] = "isReconnect";
inline constexpr char kToken[] = "token";
inline constexpr char kFrom[] = "from";
inline constexpr char kHangTime[] = "hangTime";
inline constexpr char kSessionId[] = "sessionId";
inline constexpr char kCallerUsername[] = "callerUsername";
inline constexpr char kRecipientUsername[] = "recipientUsername";
inline constexpr char kTargetUsername[] = "targetUsername";
inline constexpr char kTimeout[] = "timeout";
inline constexpr char kOffer[] = "offer";
inline constexpr char kAnswer[] = "answer";
inline constexpr char kSdp[] = "sdp";
inline constexpr char kCandidate[] = "candidate";
inline constexpr char kSdpMid[] = "sdpMid";
inline constexpr char kSdpMLineIndex[] = "sdpMLineIndex";
inline constexpr char kUsernameFragment[] = "usernameFragment";
inline constexpr char kCallerAvatar[] = "callerAvatar";
inline constexpr char kRecipientAvatar[] = "recipientAvatar";
inline constexpr char kPeerUsername[] = "peerUsername";
inline constexpr char kPeerAvatar[] = "peerAvatar";
inline constexpr char kMessage[] = "message";
inline constexpr char kTitle[] = "title";
inline constexpr char kBody[] = "body";
inline constexpr char kPayload[] = "payload";
inline constexpr char kAvatar[] = "avatar";
}  // namespace key

// Values with a fixed meaning on the wire.
inline constexpr char kSdpTypeOffer[] = "offer";
inline constexpr char kSdpTypeAnswer[] = "answer";
inline constexpr char kPushPayloadCall[] = "call";
inline constexpr char kPushPayloadInfo[] = "info";

// The name this build announces in "register".
#ifdef Q_OS_WIN
inline constexpr char kPlatformName[] = "windows";
#else
inline constexpr char kPlatformName[] = "linux";
#endif

// ---- Builders: one per message the client sends ("uuid" is added by the sender) ----

// The login form carries `platform`; the reconnect form carries `isReconnect` instead. Both carry
// the stored auth token when there is one, so the server can refuse a name the token does not own.
Message registerUser(const QString& username, const std::optional<QString>& token);
Message registerReconnect(const QString& username, const std::optional<QString>& token);
Message ping(const std::optional<QString>& from);  // null `from` without a user name
Message closeMessage(const QString& username);
Message call(const QString& callerUsername, const QString& recipientUsername, const QString& sessionId);
// `timeout` none: the reply to "call-canceled", which has no such key.
Message cancelCall(const QString& callerUsername, const QString& sessionId, const QString& targetUsername,
                   std::optional<bool> timeout);
Message acceptCall(const QString& sessionId, const QString& username, const QString& callerUsername);
Message declineCall(const QString& sessionId, const QString& targetUsername);
Message busy(const QString& sessionId, const QString& targetUsername);
Message webrtcOffer(const QString& sessionId, const QString& sdp, const QString& targetUsername);
Message webrtcAnswer(const QString& sessionId, const QString& sdp, const QString& targetUsername);

struct IceCandidate {
  QString candidate;
  QString sdpMid;
  int sdpMLineIndex = 0;
  QString usernameFragment;  // "" when the candidate line has none
};
Message iceCandidate(const QString& sessionId, const IceCandidate& candidate, const QString& targetUsername);
Message callEstablished(const QString& sessionId, const QString& username, const QString& targetUsername);
Message hangup(const QString& sessionId, const QString& username, const QString& targetUsername);

// The user fragment of an ICE candidate line: the word after "ufrag ", or "" when there is none.
QString usernameFragmentOf(const QString& candidateLine);

// ---- Readers ----

// The message's `type`, or "" when it has none.
QString typeOf(const Message& message);
// A text member; none when absent, null or not a string.
std::optional<QString> optionalString(const Message& message, const char* key);
// `hangTime` when present and not null, as sent (never cut to 32 bits); std::invalid_argument when
// it is not an integer.
std::optional<qint64> hangTime(const Message& message);

// The avatar address rule: a reference that starts with "http" is used unchanged; any other
// gets the web base address in front of it. None stays none.
std::optional<QString> avatarAddress(const std::optional<QString>& reference, const QString& webBaseUrl);

struct IncomingCall {
  std::optional<QString> callerUsername;
  std::optional<QString> sessionId;
  std::optional<QString> callerAvatar;  // as received
};
IncomingCall readIncomingCall(const Message& message);

struct CallAccepted {
  std::optional<QString> sessionId;
  std::optional<QString> recipientUsername;
  std::optional<QString> recipientAvatar;
  std::optional<QString> callerUsername;
  std::optional<QString> callerAvatar;
};
CallAccepted readCallAccepted(const Message& message);

// "call-rejected", "target-busy", "recipient-offline", "user-not-registered".
struct CallFailure {
  std::optional<QString> sessionId;
  std::optional<QString> targetUsername;     // "target-busy"
  std::optional<QString> message;            // "recipient-offline"
  std::optional<QString> recipientUsername;  // "user-not-registered"
};
CallFailure readCallFailure(const Message& message);

struct SessionDescription {
  std::optional<QString> sessionId;
  std::optional<QString> callerUsername;  // offers only
  std::optional<QString> sdp;
  std::optional<QString> sdpType;
};
SessionDescription readWebrtcOffer(const Message& message);
SessionDescription readWebrtcAnswer(const Message& message);

struct ReceivedCandidate {
  std::optional<QString> sessionId;
  Message candidate;  // the whole `candidate` object, null when absent
  std::optional<QString> candidateLine;
  std::optional<QString> sdpMid;
  std::optional<int> sdpMLineIndex;
};
ReceivedCandidate readIceCandidate(const Message& message);

struct CallEnded {
  std::optional<QString> peerUsername;
  std::optional<QString> peerAvatar;
};
CallEnded readCallEnded(const Message& message);

// "user-disconnected": `username`.
std::optional<QString> readDisconnectedUser(const Message& message);
// "error": `message`.
std::optional<QString> readErrorMessage(const Message& message);

struct Push {
  std::optional<QString> title;
  std::optional<QString> body;
  std::optional<QString> payloadType;  // "call" or "info"
  std::optional<QString> username;
  std::optional<QString> avatar;       // as received
};
Push readPush(const Message& message);

// Compact JSON text of a message, as it goes on the wire.
QString toText(const Message& message);

}  // namespace tavrello::signaling

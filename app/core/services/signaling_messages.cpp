/*
 * Builds and reads the JSON objects exchanged with the signaling server, held as nlohmann
 * ordered_json so keys keep their insertion order on the wire. Each builder starts from an object
 * that holds only its type, then adds keys in a fixed order. Each reader pulls loosely typed
 * fields through member and optionalString, so a missing key, a wrong type or a non-object message
 * yields none instead of throwing. hangTime is the one exception: it throws when its value is
 * present but not an integer. toText turns a built message into the compact text that is sent.
 */
#include "core/services/signaling_messages.h"

#include "core/util/avatar.h"

#include <QRegularExpression>

#include <limits>
#include <stdexcept>

namespace tavrello::signaling {
namespace {

// toStdString yields UTF-8, which is what the JSON strings hold.
std::string s(const QString& text) { return text.toStdString(); }

// Gives every built message "type" as its first key, since ordered_json keeps keys in insertion
// order.
Message typed(const char* messageType) {
  Message message = Message::object();
  message[key::kType] = messageType;
  return message;
}

// An absent token and an empty token are treated alike: neither adds the key, so "token": "" is
// never sent.
void putToken(Message& message, const std::optional<QString>& token) {
  if (token && !token->isEmpty()) message[key::kToken] = s(*token);
}

// Returns a pointer into the message, valid only while the message lives unchanged. A non-object
// message, such as null or an array, has no members and gives null.
const Message* member(const Message& message, const char* name) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(name);
  return it == message.end() ? nullptr : &*it;
}

// Returns a copy, or a null Message when the member is absent or not an object, so optionalString
// on the result gives none for every field.
Message objectMember(const Message& message, const char* name) {
  const Message* value = member(message, name);
  return value && value->is_object() ? *value : Message();
}

}  // namespace

// Key order on the wire: type, username, platform, then token when present.
Message registerUser(const QString& username, const std::optional<QString>& token) {
  Message message = typed(type::kRegister);
  message[key::kUsername] = s(username);
  message[key::kPlatform] = kPlatformName;
  putToken(message, token);
  return message;
}

// Carries isReconnect in place of platform.
Message registerReconnect(const QString& username, const std::optional<QString>& token) {
  Message message = typed(type::kRegister);
  message[key::kUsername] = s(username);
  message[key::kIsReconnect] = true;
  putToken(message, token);
  return message;
}

// Sets from before type, so "from" is the first key; with no user name it is sent as JSON null
// rather than left out.
Message ping(const std::optional<QString>& from) {
  Message message = Message::object();
  message[key::kFrom] = from ? Message(s(*from)) : Message();
  message[key::kType] = type::kPing;
  return message;
}

Message closeMessage(const QString& username) {
  Message message = typed(type::kClose);
  message[key::kUsername] = s(username);
  return message;
}

Message call(const QString& callerUsername, const QString& recipientUsername, const QString& sessionId) {
  Message message = typed(type::kCall);
  message[key::kCallerUsername] = s(callerUsername);
  message[key::kRecipientUsername] = s(recipientUsername);
  message[key::kSessionId] = s(sessionId);
  return message;
}

// An empty optional leaves out "timeout", while false is still written as "timeout": false.
Message cancelCall(const QString& callerUsername, const QString& sessionId, const QString& targetUsername,
                   std::optional<bool> timeout) {
  Message message = typed(type::kCancelCall);
  message[key::kCallerUsername] = s(callerUsername);
  message[key::kSessionId] = s(sessionId);
  message[key::kTargetUsername] = s(targetUsername);
  if (timeout) message[key::kTimeout] = *timeout;
  return message;
}

// The accepting user goes in both username and recipientUsername.
Message acceptCall(const QString& sessionId, const QString& username, const QString& callerUsername) {
  Message message = typed(type::kAcceptCall);
  message[key::kSessionId] = s(sessionId);
  message[key::kUsername] = s(username);
  message[key::kCallerUsername] = s(callerUsername);
  message[key::kRecipientUsername] = s(username);
  return message;
}

Message declineCall(const QString& sessionId, const QString& targetUsername) {
  Message message = typed(type::kDeclineCall);
  message[key::kSessionId] = s(sessionId);
  message[key::kTargetUsername] = s(targetUsername);
  return message;
}

Message busy(const QString& sessionId, const QString& targetUsername) {
  Message message = typed(type::kBusy);
  message[key::kSessionId] = s(sessionId);
  message[key::kTargetUsername] = s(targetUsername);
  return message;
}

namespace {
// Shared by offer and answer. The SDP sits in a nested object under member, for example
// {"type":"webrtc-offer","sessionId":…,"offer":{"sdp":…,"type":"offer"},"targetUsername":…}. The
// nested object's "type" is the SDP type, not the message type.
Message description(const char* messageType, const char* member, const char* sdpType, const QString& sessionId,
                    const QString& sdp, const QString& targetUsername) {
  Message message = typed(messageType);
  message[key::kSessionId] = s(sessionId);
  Message body = Message::object();
  body[key::kSdp] = s(sdp);
  body[key::kType] = sdpType;
  message[member] = std::move(body);
  message[key::kTargetUsername] = s(targetUsername);
  return message;
}
}  // namespace

Message webrtcOffer(const QString& sessionId, const QString& sdp, const QString& targetUsername) {
  return description(type::kWebrtcOffer, key::kOffer, kSdpTypeOffer, sessionId, sdp, targetUsername);
}

Message webrtcAnswer(const QString& sessionId, const QString& sdp, const QString& targetUsername) {
  return description(type::kWebrtcAnswer, key::kAnswer, kSdpTypeAnswer, sessionId, sdp, targetUsername);
}

// sdpMLineIndex is written as a JSON number, and usernameFragment is written even when empty.
Message iceCandidate(const QString& sessionId, const IceCandidate& candidate, const QString& targetUsername) {
  Message message = typed(type::kIceCandidate);
  message[key::kSessionId] = s(sessionId);
  Message body = Message::object();
  body[key::kCandidate] = s(candidate.candidate);
  body[key::kSdpMid] = s(candidate.sdpMid);
  body[key::kSdpMLineIndex] = candidate.sdpMLineIndex;
  body[key::kUsernameFragment] = s(candidate.usernameFragment);
  message[key::kCandidate] = std::move(body);
  message[key::kTargetUsername] = s(targetUsername);
  return message;
}

Message callEstablished(const QString& sessionId, const QString& username, const QString& targetUsername) {
  Message message = typed(type::kCallEstablished);
  message[key::kSessionId] = s(sessionId);
  message[key::kUsername] = s(username);
  message[key::kTargetUsername] = s(targetUsername);
  return message;
}

Message hangup(const QString& sessionId, const QString& username, const QString& targetUsername) {
  Message message = typed(type::kHangup);
  message[key::kSessionId] = s(sessionId);
  message[key::kUsername] = s(username);
  message[key::kTargetUsername] = s(targetUsername);
  return message;
}

// Example: "candidate:1 1 udp 2122 … typ host ufrag abc generation 0" gives "abc". \S+ stops at
// the first whitespace, and only the first match counts.
QString usernameFragmentOf(const QString& candidateLine) {
  // Static, so the pattern is compiled once.
  static const QRegularExpression ufrag(QStringLiteral("ufrag (\\S+)"));
  const auto match = ufrag.match(candidateLine);
  return match.hasMatch() ? match.captured(1) : QString();
}

// A type that is absent or not a string yields an empty string, which matches none of the type
// constants.
QString typeOf(const Message& message) { return optionalString(message, key::kType).value_or(QString()); }

// Numbers and booleans are not converted: {"sessionId": 5} yields none.
std::optional<QString> optionalString(const Message& message, const char* name) {
  const Message* value = member(message, name);
  if (!value || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->get<std::string>());
}

// Read as signed 64-bit, so a value beyond 2^31 keeps its size.
std::optional<qint64> hangTime(const Message& message) {
  const Message* value = member(message, key::kHangTime);
  if (!value || value->is_null()) return std::nullopt;
  // dump puts the offending value in the error text, for example "hangTime is not an integer:
  // 1.5".
  if (!value->is_number_integer()) throw std::invalid_argument("hangTime is not an integer: " + value->dump());
  // An unsigned value above the qint64 maximum would not fit a qint64, so it is clamped: 2^63
  // becomes 2^63−1.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())) {
    return std::numeric_limits<qint64>::max();
  }
  return value->get<qint64>();
}

// Only the none case is handled here; a present reference goes to resolveAvatarUrl together with
// the base address.
std::optional<QString> avatarAddress(const std::optional<QString>& reference, const QString& webBaseUrl) {
  if (!reference) return std::nullopt;
  return resolveAvatarUrl(*reference, webBaseUrl);
}

// The avatar stays as received; callers turn it into an address with avatarAddress.
IncomingCall readIncomingCall(const Message& message) {
  return {optionalString(message, key::kCallerUsername), optionalString(message, key::kSessionId),
          optionalString(message, key::kCallerAvatar)};
}

CallAccepted readCallAccepted(const Message& message) {
  return {optionalString(message, key::kSessionId), optionalString(message, key::kRecipientUsername),
          optionalString(message, key::kRecipientAvatar), optionalString(message, key::kCallerUsername),
          optionalString(message, key::kCallerAvatar)};
}

// One reader serves four failure types. Each fills only the fields its message carries, and the
// rest stay none.
CallFailure readCallFailure(const Message& message) {
  return {optionalString(message, key::kSessionId), optionalString(message, key::kTargetUsername),
          optionalString(message, key::kMessage), optionalString(message, key::kRecipientUsername)};
}

namespace {
// sessionId and callerUsername come from the top level, while sdp and its type come from the
// nested object. A missing nested object gives none for both.
SessionDescription readDescription(const Message& message, const char* member) {
  const Message body = objectMember(message, member);
  return {optionalString(message, key::kSessionId), optionalString(message, key::kCallerUsername),
          optionalString(body, key::kSdp), optionalString(body, key::kType)};
}
}  // namespace

SessionDescription readWebrtcOffer(const Message& message) { return readDescription(message, key::kOffer); }

// Any caller name the message carries is dropped, since only offers report one.
SessionDescription readWebrtcAnswer(const Message& message) {
  SessionDescription answer = readDescription(message, key::kAnswer);
  answer.callerUsername.reset();
  return answer;
}

// Keeps the whole candidate object as well as its parsed fields. When the object is absent it is
// null and every field is none.
ReceivedCandidate readIceCandidate(const Message& message) {
  ReceivedCandidate result;
  result.sessionId = optionalString(message, key::kSessionId);
  result.candidate = objectMember(message, key::kCandidate);
  result.candidateLine = optionalString(result.candidate, key::kCandidate);
  result.sdpMid = optionalString(result.candidate, key::kSdpMid);
  // A non-integer index, such as "0" sent as text, leaves sdpMLineIndex none.
  if (const Message* index = member(result.candidate, key::kSdpMLineIndex); index && index->is_number_integer()) {
    result.sdpMLineIndex = index->get<int>();
  }
  return result;
}

CallEnded readCallEnded(const Message& message) {
  return {optionalString(message, key::kPeerUsername), optionalString(message, key::kPeerAvatar)};
}

std::optional<QString> readDisconnectedUser(const Message& message) { return optionalString(message, key::kUsername); }

std::optional<QString> readErrorMessage(const Message& message) { return optionalString(message, key::kMessage); }

// Title and body come from the top level; type, username and avatar come from the nested payload
// object, which may be absent.
Push readPush(const Message& message) {
  const Message payload = objectMember(message, key::kPayload);
  return {optionalString(message, key::kTitle), optionalString(message, key::kBody),
          optionalString(payload, key::kType), optionalString(payload, key::kUsername),
          optionalString(payload, key::kAvatar)};
}

// Indent -1 gives compact output without newlines, and false keeps non-ASCII characters as they
// are. The replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing.
QString toText(const Message& message) {
  return QString::fromStdString(message.dump(-1, ' ', false, Message::error_handler_t::replace));
}

}  // namespace tavrello::signaling

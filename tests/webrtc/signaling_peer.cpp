/*
 * Joins one WebRTCService to a WebSocket relay connection for tests. Everything the service
 * signals goes out through send(), stamped with this peer's name in "from". Incoming frames reach
 * onFrame, which drops those addressed to others and dispatches offers, answers and candidates.
 * Call steps run as coroutines that record failures in errors() instead of throwing. Texts from
 * the far end and connection states are collected for tests to inspect, and echo sends each
 * received text back.
 */
#include "signaling_peer.h"

#include "core/services/signaling_messages.h"
#include "core/util/error_text.h"
#include "ws_fixture.h"

#include <QNetworkInterface>
#include <QUrl>

#include <exception>

namespace tavrello::testing {
namespace {

// Returns an empty QString when the key is missing or not a string, so malformed frames give empty
// fields instead of throwing.
QString text(const nlohmann::ordered_json& json, const char* key) {
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

// The service's outgoing signaling is bound to send(), so every message it emits is stamped and
// written to this socket.
SignalingPeer::SignalingPeer(QString name, const QString& relayUrl, WebRTCServiceOptions options)
    : _name(std::move(name)),
      _service(PeerConnectionFactory::engine(),
               {[this](const nlohmann::ordered_json& message) { send(message); }, {}}, std::move(options)) {
  connect(&_socket, &QWebSocket::textMessageReceived, this, &SignalingPeer::onFrame);
  connect(&_service, &WebRTCService::messageStream, this, [this](const Message& message) {
    // Texts the service marks as its own are skipped, so only the far end's texts are stored,
    // echoed and signalled.
    if (message.isMe()) return;
    _received.push_back(message.text);
    if (echo) _service.sendMessage(message.text);
    Q_EMIT textReceived(message.text);
  });
  connect(&_service, &WebRTCService::connectionStateStream, this,
          [this](PeerConnectionState state) { _states.push_back(state); });
  // The connection opens asynchronously; signalingOpen() tells when it is up.
  _socket.open(QUrl(relayUrl));
}

// abort drops the connection at once, without a closing handshake.
SignalingPeer::~SignalingPeer() { _socket.abort(); }

WebRTCServiceOptions SignalingPeer::loopbackOptions() {
  WebRTCServiceOptions options;
  options.stunServer = QStringLiteral("stun:127.0.0.1:19302");
  options.allowLoopback = true;
  return options;
}

void SignalingPeer::relayCallMessages(WsFixture& fixture) {
  // For each call message type, the fixture forwards the frame and returns no direct replies.
  // Picking the addressee is left to onFrame.
  for (const char* type : {"webrtc-offer", "webrtc-answer", "ice-candidate"}) {
    fixture.reply(QString::fromLatin1(type), [&fixture](const nlohmann::ordered_json& frame) {
      fixture.send(frame);
      return std::vector<nlohmann::ordered_json>{};
    });
  }
}

bool SignalingPeer::networkIsLoopbackOnly() {
  // Any interface without the loopback flag gives false. A host with no interfaces at all gives
  // true.
  for (const auto& interface : QNetworkInterface::allInterfaces()) {
    if (!(interface.flags() & QNetworkInterface::IsLoopBack)) return false;
  }
  return true;
}

void SignalingPeer::send(const nlohmann::ordered_json& message) {
  // A copy is stamped, so the caller's message is left unchanged. Any "from" already present is
  // overwritten.
  auto stamped = message;
  stamped["from"] = _name.toStdString();
  _socket.sendTextMessage(QString::fromStdString(stamped.dump()));
}

// The task is not awaited: it runs until its first suspension and then continues in the event
// loop, with failures landing in errors().
void SignalingPeer::call(const QString& callee, const QString& sessionId) { placeCall(callee, sessionId); }

QCoro::Task<void> SignalingPeer::placeCall(QString callee, QString sessionId) {
  std::exception_ptr error;
  try {
    co_await _service.initializePeerConnection(sessionId, callee, true);
    const QString offer = co_await _service.createOffer();
    auto message = signaling::webrtcOffer(sessionId, offer, callee);
    // answerOffer reads callerUsername to know whom to answer, so the offer must carry it.
    message["callerUsername"] = _name.toStdString();
    send(message);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) _errors.push_back(QStringLiteral("call: ") + describeError(error));
}

QCoro::Task<void> SignalingPeer::answerOffer(nlohmann::ordered_json message) {
  std::exception_ptr error;
  try {
    // Missing fields come back empty, so an offer without a sessionId goes on with an empty id.
    const QString caller = text(message, "callerUsername");
    const QString sessionId = text(message, "sessionId");
    co_await _service.initializePeerConnection(sessionId, caller, false);
    // operator[] on this non-const copy inserts null when "offer" is absent. text() then gives an
    // empty SDP, and any failure lands in errors().
    co_await _service.setRemoteDescription(text(message["offer"], "sdp"), QStringLiteral("offer"));
    const QString answer = co_await _service.createAnswer();
    send(signaling::webrtcAnswer(sessionId, answer, caller));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) _errors.push_back(QStringLiteral("answer: ") + describeError(error));
}

QCoro::Task<void> SignalingPeer::applyAnswer(nlohmann::ordered_json message) {
  std::exception_ptr error;
  try {
    co_await _service.setRemoteDescription(text(message["answer"], "sdp"), QStringLiteral("answer"));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) _errors.push_back(QStringLiteral("apply answer: ") + describeError(error));
}

void SignalingPeer::onFrame(const QString& frame) {
  // With exceptions off and no callback, bad JSON parses to a discarded value. That value is not
  // an object, so the frame is dropped.
  auto message = nlohmann::ordered_json::parse(frame.toStdString(), nullptr, false);
  // A frame with targetUsername "bob" reaching alice is ignored, and so is one with no
  // targetUsername.
  if (!message.is_object() || text(message, "targetUsername") != _name) return;
  const QString type = text(message, "type");
  if (type == QLatin1String("webrtc-offer")) {
    // The handler tasks are started without being awaited. Other message types are ignored.
    answerOffer(message);
  } else if (type == QLatin1String("webrtc-answer")) {
    applyAnswer(message);
  } else if (type == QLatin1String("ice-candidate")) {
    // The candidate object is passed to the service unchanged.
    _service.addIceCandidate(message["candidate"]);
  }
}

}  // namespace tavrello::testing

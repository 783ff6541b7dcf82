/*
 * Answers the WebRTC offer of a call accepted before signaling was up, then hands the conversation
 * to the root view. install() gives the signaling service a setup callback; setup() replaces the
 * offer and ICE-candidate handlers with ones filtered to the session, storing candidates that
 * arrive early. The first matching offer starts answer(), which builds the peer connection, sends
 * the answer, replays the stored candidates and swaps in a handler that feeds later candidates
 * straight to the engine. _earlyCandidates and _answeredSession are reset by each setup() and
 * shared by the handlers and answer().
 */
#include "core/calls/resumed_call.h"

#include "core/services/config_service.h"
#include "core/services/webrtc_service.h"
#include "core/services/websocket_service.h"
#include "core/util/string_hash.h"
#include "platform/log.h"

#include <exception>
#include <stdexcept>

namespace tavrello {
namespace msg = signaling;

namespace {
QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }
}  // namespace

ResumedCall::ResumedCall(WebSocketService& signaling, WebRTCService& peer, ConfigService& config, RootView& root,
                         QObject* parent)
    : QObject(parent), _signaling(signaling), _peer(peer), _config(config), _root(root) {}

void ResumedCall::install() {
  QPointer<ResumedCall> self(this);
  // The callback holds a QPointer, so a setup request arriving after this object is gone does
  // nothing.
  _signaling.setPendingOfferSetup([self](QString sessionId, QString caller, std::optional<QString> avatar) {
    if (self) self->setup(std::move(sessionId), std::move(caller), std::move(avatar));
  });
}

void ResumedCall::setup(QString sessionId, QString caller, std::optional<QString> avatar) {
  const QString offerType = QString::fromLatin1(msg::type::kWebrtcOffer);
  const QString candidateType = QString::fromLatin1(msg::type::kIceCandidate);
  // This call takes over the offer and its candidates, the home screen's handlers included.
  _signaling.removeMessageHandler(offerType);
  _signaling.removeMessageHandler(candidateType);
  // Reset so that candidates and the answered mark of an earlier session cannot carry into this
  // one.
  _earlyCandidates.clear();
  _answeredSession.reset();

  QPointer<ResumedCall> self(this);
  // Stores the whole message, not just the candidate, and only for this session; candidates of any
  // other session are ignored.
  _signaling.addMessageHandler(candidateType, [self, sessionId](const Message& message) {
    if (!self) return;
    const auto received = msg::readIceCandidate(message);
    if (received.sessionId != sessionId) return;
    log::print(QStringLiteral("Received ICE candidate: ") + received.candidateLine.value_or(QString()));
    log::print(QStringLiteral("Storing ICE candidate for later"));
    self->_earlyCandidates.push_back(message);
  });
  _signaling.addMessageHandler(offerType, [self, sessionId, caller, avatar](const Message& message) {
    if (!self) return;
    const auto offer = msg::readWebrtcOffer(message);
    if (offer.sessionId != sessionId) return;
    // The engine answers one offer per link; a repeated offer would tear the answered one down.
    if (self->_answeredSession == sessionId) return;
    self->_answeredSession = sessionId;
    self->answer(sessionId, caller, avatar, message);
  });
  log::print(QStringLiteral("WebRTC handlers set up successfully"));
}

QCoro::Task<void> ResumedCall::answer(QString sessionId, QString caller, std::optional<QString> avatar,
                                      Message message) {
  QPointer<ResumedCall> self(this);
  std::optional<QString> failure;
  try {
    log::print(QStringLiteral("Received WebRTC offer for pending call"));
    const auto offer = msg::readWebrtcOffer(message);
    // The peer connection is built for this session and caller before the remote offer is applied.
    co_await _peer.initializePeerConnection(sessionId, caller, false);
    if (!self) co_return;
    // An offer that carries no SDP type is applied as an offer.
    co_await _peer.setRemoteDescription(offer.sdp.value_or(QString()),
                                        offer.sdpType.value_or(QString::fromLatin1(msg::kSdpTypeOffer)));
    if (!self) co_return;
    const QString answerSdp = co_await _peer.createAnswer();
    if (!self) co_return;
    Message answerFrame = msg::webrtcAnswer(sessionId, answerSdp, caller);
    _signaling.sendMessage(std::move(answerFrame));

    log::print(QStringLiteral("Processing %1 stored ICE candidates").arg(_earlyCandidates.size()));
    // std::exchange empties the list before the first await, so the replay walks a fixed copy.
    const auto stored = std::exchange(_earlyCandidates, {});
    for (const auto& candidate : stored) {
      try {
        co_await _peer.addIceCandidate(msg::readIceCandidate(candidate).candidate);
      } catch (const std::exception& error) {
        log::print(QStringLiteral("Error adding stored ICE candidate: ") + describe(error));
      }
      // Checked after each candidate because every replay step awaits the engine.
      if (!self) co_return;
    }

    const QString candidateType = QString::fromLatin1(msg::type::kIceCandidate);
    // From here candidates are no longer stored: each matching one is handed to the engine at
    // once.
    _signaling.removeMessageHandler(candidateType);
    WebRTCService* peer = &_peer;
    // Captures the engine pointer rather than this object, so the handler does not depend on
    // ResumedCall still existing.
    _signaling.addMessageHandler(candidateType, [peer, sessionId](const Message& incoming) {
      const auto received = msg::readIceCandidate(incoming);
      if (received.sessionId != sessionId) return;
      // Each candidate gets its own coroutine, started and not awaited; a failure is only logged.
      [](WebRTCService* peer, nlohmann::ordered_json candidate) -> QCoro::Task<void> {
        try {
          co_await peer->addIceCandidate(candidate);
          log::print(QStringLiteral("Successfully added ICE candidate"));
        } catch (const std::exception& error) {
          log::print(QStringLiteral("Error adding ICE candidate: ") + describe(error));
        }
      }(peer, received.candidate);
    });

    // No native incoming-call presentation to dismiss on the desktop.
    log::print(QStringLiteral("WS: Navigating to chat screen"));
    if (_root.hasRoot()) {
      const auto address = msg::avatarAddress(avatar, _config.webBaseUrl());
      const AppContact contact(caller, caller, stableStringHash(caller), address);
      // When the conversation disconnects, the engine is closed without waiting and, if this
      // object still exists, the home screen becomes the root again.
      _root.showConversationAsRoot(caller, contact, [self, peer]() {
        log::print(QStringLiteral("Chat screen disconnect called"));
        [](WebRTCService* peer) -> QCoro::Task<void> { co_await peer->close(); }(peer);
        if (self) self->_root.showHomeAsRoot();
      });
    }
  } catch (const std::exception& error) {
    failure = describe(error);
  }
  if (failure) log::print(QStringLiteral("Error handling WebRTC offer: ") + *failure);
}

}  // namespace tavrello

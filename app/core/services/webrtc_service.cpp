/*
 * Runs the one peer-to-peer data link of a call on top of the platform peer engine.
 * initializePeerConnection tears down any earlier link, gathers STUN and TURN servers, then
 * creates the connection and, for the caller, the "chat" channel. describe creates and sets the
 * rewritten offer or answer, and setRemoteDescription releases the remote candidates held until
 * then. Every _cleanup bumps _generation, and each step that awaits compares it afterwards, so
 * work for a replaced or closed link fails or is dropped. Engine callbacks never emit directly;
 * deliverLater queues every signal.
 */
#include "core/services/webrtc_service.h"

#include "core/services/config_service.h"

#include "core/services/signaling_messages.h"
#include "core/services/turn_credentials.h"
#include "core/services/websocket_service.h"
#include "core/util/async.h"
#include "core/util/error_text.h"
#include "core/util/verification_code.h"
#include "platform/log.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace tavrello {
namespace {

// What follows the first `prefix` up to the end of its line; "" when the prefix is absent.
QString valueAfter(const QString& text, QLatin1String prefix) {
  // Stops at either '\r' or '\n', so "a=ice-ufrag:abcd\r\na=ice-pwd:..." with prefix
  // "a=ice-ufrag:" gives "abcd" for either line ending.
  const qsizetype start = text.indexOf(prefix);
  if (start < 0) return {};
  const qsizetype from = start + prefix.size();
  qsizetype end = from;
  while (end < text.size() && text.at(end) != u'\r' && text.at(end) != u'\n') ++end;
  return text.mid(from, end - from);
}


// Turns an engine's error text into a PeerConnectionError, so the coroutine awaiting the
// Completion sees a typed exception carrying that text.
std::exception_ptr engineError(const QString& error) {
  return std::make_exception_ptr(PeerConnectionError(error.toStdString()));
}

}  // namespace

WebRTCService& WebRTCService::instance() {
  // Never destroyed: the engine closes its connections when the application object goes away.
  // The signaling service is reached at use, not here, so neither singleton needs the other first.
  // The engine starts when a call begins (prepareEngine), not with the program.
  static auto* service = [] {
    Options options;
    options.stunServer = ConfigService::instance().stunUrl();
    options.turnServers = []() { return TurnCredentials::instance().current(); };
    options.allowLoopback = ConfigService::instance().allowLoopbackCandidates();
    return new WebRTCService(
        PeerConnectionFactory::engine(),
        Signaling{[](const nlohmann::ordered_json& message) { WebSocketService::instance().sendMessage(message); },
                  []() { return WebSocketService::instance().clearLocalPendingCallState(); }},
        options);
  }();
  return *service;
}

WebRTCService::WebRTCService(PeerConnectionFactory& factory, Signaling signaling, Options options, Clock& clock)
    : _factory(factory), _signaling(std::move(signaling)), _options(std::move(options)), _clock(clock) {
  // Registers the signal payload types with Qt so subscribers can receive them through queued
  // connections.
  qRegisterMetaType<Message>();
  qRegisterMetaType<PeerConnectionState>();
  qRegisterMetaType<IceConnectionState>();
  qRegisterMetaType<DataChannelState>();
}

// The timer is cancelled first so a pending candidate batch cannot run on a destroyed object; the
// channel is closed before its connection.
WebRTCService::~WebRTCService() {
  _batchTimer.cancel();
  if (_dataChannel) _dataChannel->close();
  if (_peerConnection) _peerConnection->close();
}

std::optional<DataChannelState> WebRTCService::dataChannelState() const {
  if (!_dataChannel) return std::nullopt;
  return _dataChannel->state();
}

std::optional<QString> WebRTCService::verificationCode() const {
  // No code while closing, or before the engine reports both the local and remote DTLS
  // fingerprints.
  if (!_peerConnection || _closing) return std::nullopt;
  const auto fingerprints = _peerConnection->dtlsFingerprints();
  if (!fingerprints) return std::nullopt;
  return tavrello::verificationCode(fingerprints->local, fingerprints->remote);
}

PeerConnection& WebRTCService::requireConnection() const {
  if (!_peerConnection) throw PeerConnectionError("no peer connection; initializePeerConnection first");
  return *_peerConnection;
}

QCoro::Task<void> WebRTCService::initializePeerConnection(QString sessionId, QString peerUsername, bool isCaller) {
  // Cleared before anything else so the handlers installed below are not muted by a previous
  // close().
  _closing = false;
  _sessionId = sessionId;
  _peerUsername = peerUsername;
  TLOG(lcPeer, QStringLiteral("=== WebRTC Setup ==="));
  TLOG(lcPeer, QStringLiteral("Role: ") + (isCaller ? QStringLiteral("Caller") : QStringLiteral("Callee")));

  // The old link goes, and _generation changes, before any await on the new one, so steps still
  // waiting on the old link see it is gone.
  co_await _cleanup();

  PeerConnectionConfig config;
  // An empty STUN_URL means no STUN server (a local run asks nothing of any outside host).
  if (!_options.stunServer.trimmed().isEmpty()) {
    config.iceServers.push_back(IceServer{_options.stunServer.trimmed(), QString(), QString()});
  }
  config.allowLoopback = _options.allowLoopback;
  if (_options.turnServers) {
    // If close() or another set-up runs during the TURN wait, this set-up throws instead of
    // building a connection for a link that no longer exists.
    const auto generation = _generation;
    // While this is set, addIceCandidate holds remote candidates even though no connection exists
    // yet.
    _awaitingIceServers = true;
    std::vector<IceServer> relays;
    std::exception_ptr error;
    try {
      relays = co_await _options.turnServers();
    } catch (...) {
      error = std::current_exception();
    }
    if (generation != _generation) throw PeerConnectionError("the peer connection was closed");
    _awaitingIceServers = false;
    // A TURN failure is only logged; the link goes on with the STUN server and local candidates.
    if (error) TLOG(lcPeer, QStringLiteral("TURN unavailable: ") + describeError(error));
    for (auto& relay : relays) config.iceServers.push_back(std::move(relay));
  }
  QStringList urls;
  for (const auto& server : config.iceServers) urls << server.url;
  TLOG(lcPeer, QStringLiteral("ICE servers: ") + urls.join(QStringLiteral(", ")));

  PeerConnection::Handlers handlers;
  handlers.onSignalingState = [](const QString& state) {
    TLOG(lcPeer, QStringLiteral("Signaling state changed to: ") + state);
  };
  handlers.onIceGatheringState = [](const QString& state) {
    TLOG(lcPeer, QStringLiteral("ICE gathering state changed to: ") + state);
  };
  // Connection and ICE states are dropped once closing, and otherwise reach subscribers only
  // through deliverLater.
  handlers.onConnectionState = [this](PeerConnectionState state) {
    if (_closing) return;
    TLOG(lcPeer, QStringLiteral("Connection state changed to: ") + toString(state));
    deliverLater([this, state]() { Q_EMIT connectionStateStream(state); });
  };
  handlers.onIceConnectionState = [this](IceConnectionState state) {
    if (_closing) return;
    TLOG(lcPeer, QStringLiteral("ICE connection state changed to: ") + toString(state));
    deliverLater([this, state]() { Q_EMIT iceConnectionStateStream(state); });
  };
  handlers.onIceCandidate = [this](const IceCandidate& candidate) { onLocalCandidate(candidate); };
  handlers.onSelectedCandidatePair = [this](const CandidatePair& pair) {
    if (_closing) return;
    _selectedPair = pair;
    TLOG(lcPeer, QStringLiteral("Selected candidate pair: %1 -> %2 (%3)").arg(pair.localType, pair.remoteType, pair.protocol));
  };
  // Only the callee waits for a channel; the caller creates its own below, and that channel is not
  // negotiated, so the peer learns of it and receives it here.
  if (!isCaller) {
    handlers.onDataChannel = [this](std::shared_ptr<DataChannel> channel) {
      TLOG(lcPeer, QStringLiteral("Received data channel: ") + channel->label());
      _dataChannel = std::move(channel);
      _setupDataChannel();
    };
  }

  _peerConnection = _factory.create(config, std::move(handlers));

  if (isCaller) {
    TLOG(lcPeer, QStringLiteral("Creating data channel as caller"));
    DataChannelOptions options;
    options.ordered = true;
    options.maxRetransmits = -1;
    options.maxPacketLifeTime = -1;
    options.negotiated = false;
    options.id = 0;
    options.protocol = QStringLiteral("sctp");
    _dataChannel = _peerConnection->createDataChannel(QString::fromLatin1(kChannelLabel), options);
    _setupDataChannel();
  } else {
    TLOG(lcPeer, QStringLiteral("Setting up data channel handler as callee"));
  }
}

void WebRTCService::_setupDataChannel() {
  if (!_dataChannel) return;
  // A received channel can be open already, with messages waiting for the handlers below: its
  // state goes out first.
  _reportedChannelState.reset();
  // _reportedChannelState is reset so the current state is always reported, and reported before
  // the handlers below can deliver a waiting message.
  reportChannelState(_dataChannel->state());
  DataChannel::Handlers handlers;
  handlers.onStateChange = [this](DataChannelState state) {
    if (_closing) return;
    TLOG(lcPeer, QStringLiteral("Data channel state changed to: ") + toString(state));
    if (state == DataChannelState::Open) TLOG(lcPeer, QStringLiteral("Data channel is open and ready to use"));
    reportChannelState(state);
  };
  handlers.onMessage = [this](const QByteArray& data, bool binary) { onDataChannelMessage(data, binary); };
  _dataChannel->setHandlers(std::move(handlers));
}

void WebRTCService::reportChannelState(DataChannelState state) {
  // States only move forward, based on the enum order connecting, open, closing, closed: after
  // Open is reported, a late Connecting is ignored.
  if (_closing || (_reportedChannelState && state <= *_reportedChannelState)) return;
  _reportedChannelState = state;
  deliverLater([this, state]() { Q_EMIT dataChannelStateStream(state); });
}

void WebRTCService::onDataChannelMessage(const QByteArray& data, bool binary) {
  // Binary or oversized messages are logged and dropped. For example, 262,145 bytes is one over
  // kMaxMessageBytes. A text message becomes a peer Message delivered on the next event-loop turn.
  if (_closing) return;
  std::optional<Message> message;
  try {
    if (binary) throw std::invalid_argument("the message is not text");
    // Our description announces the limit; a peer that ignores it gets nothing shown or spoken.
    if (data.size() > kMaxMessageBytes) {
      throw std::length_error(QStringLiteral("dropped a message of %1 bytes, over the %2-byte limit")
                                  .arg(data.size())
                                  .arg(kMaxMessageBytes)
                                  .toStdString());
    }
    message = Message{QString::fromUtf8(data), QString::fromLatin1(Message::kSenderPeer)};
  } catch (const std::exception& e) {
    TLOG(lcPeer, QStringLiteral("Error handling message: ") + QString::fromUtf8(e.what()));
    return;
  }
  TLOG_CONTENT(lcPeer, QStringLiteral("Received message: ") + message->text);
  deliverLater([this, message = *message]() { Q_EMIT messageStream(message); });
}

// ---- local candidates ----

void WebRTCService::onLocalCandidate(const IceCandidate& candidate) {
  // The username fragment is read from the candidate line itself and sent alongside it.
  signaling::IceCandidate wire{candidate.candidate, candidate.sdpMid, candidate.sdpMLineIndex,
                               _extractUsernameFragment(candidate.candidate)};
  // Without a session id the message carries an empty one.
  _localCandidates.push_back(signaling::iceCandidate(_sessionId.value_or(QString()), wire, _peerUsername));
  // Restarting the timer on each candidate sends the batch once 500 ms pass with no new one: ten
  // candidates 100 ms apart go out together 500 ms after the last.
  _batchTimer.cancel();
  _batchTimer = _clock.singleShot(kCandidateBatchDelay, this, [this]() { _sendQueuedCandidates(); });
}

void WebRTCService::_sendQueuedCandidates() {
  // Taken out of the member before sending, so candidates gathered during sending start a new
  // batch; clear() gives the moved-from vector a known empty state.
  auto queue = std::move(_localCandidates);
  _localCandidates.clear();
  // Sends host candidates first, then srflx, then relay, then any others; stable_sort keeps
  // gathering order within each type.
  std::stable_sort(queue.begin(), queue.end(), [](const auto& a, const auto& b) {
    auto line = [](const nlohmann::ordered_json& message) {
      return QString::fromStdString(message.at(signaling::key::kCandidate).at(signaling::key::kCandidate).get<std::string>());
    };
    return _getCandidatePriority(line(a)) < _getCandidatePriority(line(b));
  });
  TLOG(lcPeer, QStringLiteral("Sending %1 ICE candidates").arg(queue.size()));
  for (const auto& message : queue) {
    // Checked per message: when the hook is missing the rest of the batch is dropped, since the
    // queue is local.
    if (!_signaling.sendMessage) {
      TLOG(lcPeer, QStringLiteral("Error sending ICE candidate: no signaling connection"));
      break;
    }
    _signaling.sendMessage(message);
  }
}

QString WebRTCService::_extractUsernameFragment(const QString& candidateLine) {
  return signaling::usernameFragmentOf(candidateLine);
}

int WebRTCService::_getCandidatePriority(const QString& candidateLine) {
  // Matches need a space on both sides: "... typ srflx raddr ..." gives 1, while a line ending in
  // "typ host" with nothing after gives 3.
  if (candidateLine.contains(QLatin1String(" typ host "))) return 0;
  if (candidateLine.contains(QLatin1String(" typ srflx "))) return 1;
  if (candidateLine.contains(QLatin1String(" typ relay "))) return 2;
  return 3;
}

// ---- remote candidates and descriptions ----

QCoro::Task<void> WebRTCService::addToConnection(IceCandidate candidate) {
  Completion<> done;
  // Bridges the engine's callback to a coroutine: an empty error text completes the wait, and any
  // other text makes co_await throw.
  requireConnection().addIceCandidate(candidate, [done](QString error) mutable {
    if (error.isEmpty()) {
      done.complete();
    } else {
      done.fail(engineError(error));
    }
  });
  co_await done;
}

QCoro::Task<void> WebRTCService::addIceCandidate(nlohmann::ordered_json candidate) {
  std::exception_ptr error;
  try {
    IceCandidate parsed;
    // at() throws when "candidate" is absent; sdpMid and sdpMLineIndex are optional and kept only
    // with the right JSON type.
    const auto& line = candidate.at(signaling::key::kCandidate);
    if (!line.is_string()) throw std::invalid_argument("\"candidate\" is not a text");
    parsed.candidate = QString::fromStdString(line.get<std::string>());
    if (auto mid = candidate.find(signaling::key::kSdpMid); mid != candidate.end() && mid->is_string()) {
      parsed.sdpMid = QString::fromStdString(mid->get<std::string>());
    }
    if (auto index = candidate.find(signaling::key::kSdpMLineIndex); index != candidate.end() && index->is_number_integer()) {
      parsed.sdpMLineIndex = index->get<int>();
    }
    // Called only to throw when no link exists, except while set-up still waits for TURN servers.
    if (!_awaitingIceServers) requireConnection();
    if (_remoteDescriptionSet) {
      co_await addToConnection(parsed);
    } else {
      // Held candidates are keyed by sdpMid. A later one for the same mid replaces the earlier one
      // in its first-held position, so three candidates for mid "0" leave one.
      auto held = std::find_if(_heldCandidates.begin(), _heldCandidates.end(),
                               [&](const auto& entry) { return entry.first == parsed.sdpMid; });
      if (held != _heldCandidates.end()) {
        held->second = parsed;
      } else {
        _heldCandidates.emplace_back(parsed.sdpMid, parsed);
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) TLOG(lcPeer, QStringLiteral("Error adding ICE candidate: ") + describeError(error));
}

QCoro::Task<void> WebRTCService::setRemoteDescription(QString sdp, QString type) {
  // If the link changes while the engine works, this throws and the held candidates are left
  // alone.
  const auto generation = _generation;
  Completion<> done;
  requireConnection().setRemoteDescription({type, sdp}, [done](QString error) mutable {
    if (error.isEmpty()) {
      done.complete();
    } else {
      done.fail(engineError(error));
    }
  });
  co_await done;
  if (generation != _generation) throw PeerConnectionError("the peer connection was closed");
  _remoteDescriptionSet = true;

  // The list is taken out before any await, so candidates arriving during these adds are neither
  // lost from nor added twice to this pass.
  auto held = std::move(_heldCandidates);
  _heldCandidates.clear();
  for (auto& entry : held) {
    // Stops adding once the link has been replaced between two adds.
    if (generation != _generation) break;
    std::exception_ptr error;
    try {
      co_await addToConnection(entry.second);
    } catch (...) {
      error = std::current_exception();
    }
    // One failing candidate is logged and the rest are still added.
    if (error) TLOG(lcPeer, QStringLiteral("Error adding ICE candidate: ") + describeError(error));
  }
}

QCoro::Task<QString> WebRTCService::describe(bool offer) {
  // _generation is checked after each of the two engine waits, so a link closed between create and
  // set never returns a description.
  const auto generation = _generation;
  Completion<SessionDescription> created;
  auto onCreated = [created](SessionDescription description, QString error) mutable {
    if (error.isEmpty()) {
      created.complete(std::move(description));
    } else {
      created.fail(engineError(error));
    }
  };
  if (offer) {
    requireConnection().createOffer(onCreated);
  } else {
    requireConnection().createAnswer(onCreated);
  }
  const SessionDescription description = co_await created;
  if (generation != _generation) throw PeerConnectionError("the peer connection was closed");

  // The rewritten text, not the engine's, is both set as the local description and returned for
  // signaling, so both ends see the same text.
  const QString sdp = _createSdp(description.sdp, offer);
  Completion<> set;
  requireConnection().setLocalDescription({description.type, sdp}, [set](QString error) mutable {
    if (error.isEmpty()) {
      set.complete();
    } else {
      set.fail(engineError(error));
    }
  });
  co_await set;
  if (generation != _generation) throw PeerConnectionError("the peer connection was closed");
  co_return sdp;
}

QCoro::Task<QString> WebRTCService::createOffer() { co_return co_await describe(true); }

QCoro::Task<QString> WebRTCService::createAnswer() { co_return co_await describe(false); }

std::pair<QString, QString> WebRTCService::_extractIceCredentials(const QString& sdp) {
  return {valueAfter(sdp, QLatin1String("a=ice-ufrag:")), valueAfter(sdp, QLatin1String("a=ice-pwd:"))};
}

QString WebRTCService::_extractFingerprint(const QString& sdp) {
  return valueAfter(sdp, QLatin1String("a=fingerprint:"));
}

// Only ice-ufrag, ice-pwd and fingerprint are taken from the engine's description; a missing one
// becomes an empty value. The rest is fixed: a single application section with mid 0, SCTP port
// 5000 and kMaxMessageBytes as the message size limit. The origin's session id is the current time
// in milliseconds. An offer says actpass, and an answer says active, which makes the answerer the
// DTLS client.
QString WebRTCService::_createSdp(const QString& engineSdp, bool isOffer) const {
  const auto [ufrag, pwd] = _extractIceCredentials(engineSdp);
  const QString fingerprint = _extractFingerprint(engineSdp);
  const QStringList lines = {
      QStringLiteral("v=0"),
      QStringLiteral("o=- %1 2 IN IP4 127.0.0.1").arg(_clock.nowMs()),
      QStringLiteral("s=-"),
      QStringLiteral("t=0 0"),
      QStringLiteral("a=group:BUNDLE 0"),
      QStringLiteral("a=extmap-allow-mixed"),
      QStringLiteral("a=msid-semantic: WMS"),
      QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"),
      QStringLiteral("c=IN IP4 0.0.0.0"),
      QStringLiteral("a=ice-ufrag:") + ufrag,
      QStringLiteral("a=ice-pwd:") + pwd,
      QStringLiteral("a=ice-options:trickle"),
      QStringLiteral("a=fingerprint:") + fingerprint,
      QStringLiteral("a=setup:") + (isOffer ? QStringLiteral("actpass") : QStringLiteral("active")),
      QStringLiteral("a=mid:0"),
      QStringLiteral("a=sctp-port:5000"),
      QStringLiteral("a=max-message-size:%1").arg(kMaxMessageBytes),
  };
  return lines.join(u'\n') + u'\n';
}

// ---- messages ----

void WebRTCService::sendMessage(const QString& text) {
  // Nothing is sent unless a channel exists and is open; the refusal is only logged.
  if (!_dataChannel || _dataChannel->state() != DataChannelState::Open) {
    TLOG(lcPeer, QStringLiteral("Data channel not open. Current state: ") +
               (_dataChannel ? toString(_dataChannel->state()) : QStringLiteral("none")));
    return;
  }
  bool sent = false;
  try {
    // The engine would send it and the channel would then close without a word: refuse it here.
    const qsizetype bytes = text.toUtf8().size();
    if (bytes > kMaxMessageBytes) {
      throw std::length_error(QStringLiteral("message of %1 bytes exceeds the %2-byte limit")
                                  .arg(bytes)
                                  .arg(kMaxMessageBytes)
                                  .toStdString());
    }
    if (!_dataChannel->sendText(text)) throw PeerConnectionError("the data channel refused the message");
    sent = true;
  } catch (const std::exception& e) {
    TLOG(lcPeer, QStringLiteral("Error sending message: ") + QString::fromUtf8(e.what()));
  }
  // The local echo is delivered only after the channel accepted the text, tagged as sent by me.
  if (sent) {
    deliverLater([this, echo = Message{text, QString::fromLatin1(Message::kSenderMe)}]() { Q_EMIT messageStream(echo); });
  }
}

void WebRTCService::deliverLater(std::function<void()> emitter) {
  // Subscribers never run inside sendMessage or an engine callback: they may send, close or
  // start a new link themselves. A delivery for a link torn down meanwhile is dropped.
  const auto generation = _generation;
  QMetaObject::invokeMethod(
      this,
      [this, generation, emitter = std::move(emitter)]() {
        // Drops the delivery when the link queued under has been replaced, or when close() has
        // run; _closing stays set until the next initializePeerConnection.
        if (generation != _generation || _closing) return;
        emitter();
      },
      Qt::QueuedConnection);
}

// ---- tear-down ----

QCoro::Task<void> WebRTCService::_cleanup() {
  TLOG(lcPeer, QStringLiteral("** Starting cleanup"));
  // Bumped first so queued deliveries and steps still awaiting for the old link see it is gone.
  ++_generation;
  _batchTimer.cancel();
  _localCandidates.clear();
  _heldCandidates.clear();
  _remoteDescriptionSet = false;
  _awaitingIceServers = false;
  _selectedPair.reset();
  _reportedChannelState.reset();
  // The members are emptied before close is called, and close errors are only logged, so cleanup
  // always runs to the end; the channel closes before its connection.
  if (auto channel = std::exchange(_dataChannel, nullptr)) {
    try {
      channel->close();
    } catch (const std::exception& e) {
      TLOG(lcPeer, QStringLiteral("Error closing data channel: ") + QString::fromUtf8(e.what()));
    }
  }
  if (auto connection = std::exchange(_peerConnection, nullptr)) {
    try {
      connection->close();
    } catch (const std::exception& e) {
      TLOG(lcPeer, QStringLiteral("Error closing peer connection: ") + QString::fromUtf8(e.what()));
    }
  }
  TLOG(lcPeer, QStringLiteral("** Cleanup completed"));
  co_return;
}

QCoro::Task<void> WebRTCService::close() {
  // Guards against re-entry; _closing is set before the tear-down so callbacks fired by closing
  // are ignored.
  if (_closing) {
    TLOG(lcPeer, QStringLiteral("** Already closing, skipping"));
    co_return;
  }
  _closing = true;
  co_await _cleanup();
  // The session id is cleared only here, after the tear-down; the signaling hook then clears its
  // pending call state, when one is set.
  _sessionId.reset();
  if (_signaling.clearLocalPendingCallState) co_await _signaling.clearLocalPendingCallState();
  TLOG(lcPeer, QStringLiteral("** WebRTC close completed"));
}

}  // namespace tavrello

#pragma once

#include "core/models/message.h"
#include "platform/clock.h"
#include "platform/peer_connection.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavrello {

struct WebRTCServiceOptions {
  static constexpr char kDefaultStunServer[] = "stun:stun.l.google.com:19302";
  // In the form the engine expects: "stun:" host ":" port.
  QString stunServer = QString::fromLatin1(kDefaultStunServer);
  // Tests only: they run in a network namespace whose only interface is loopback.
  bool allowLoopback = false;
  // The TURN relays with the user's current credentials, asked for at every set-up; empty when
  // there is no TURN. Absent: no TURN. Expected to answer promptly (it caches and bounds its wait).
  std::function<QCoro::Task<std::vector<IceServer>>()> turnServers;
};

// The one peer-to-peer link of a call: a peer connection with the single "chat" data channel.
// It rewrites session descriptions to a fixed minimal form, batches local ICE candidates for
// signaling, holds remote ones until the remote description is known, and reports messages and
// states on three streams that live as long as the service. The streams deliver on the next turn
// of the event loop, never inside the call that caused them.
class WebRTCService : public QObject {
  Q_OBJECT

 public:
  // What the peer session needs from the signaling connection.
  struct Signaling {
    std::function<void(const nlohmann::ordered_json&)> sendMessage;
    std::function<QCoro::Task<void>()> clearLocalPendingCallState;
  };

  using Options = WebRTCServiceOptions;

  static constexpr const char* kDefaultStunServer = WebRTCServiceOptions::kDefaultStunServer;
  static constexpr char kChannelLabel[] = "chat";
  // What both ends announce in "a=max-message-size"; a larger message kills the channel.
  static constexpr int kMaxMessageBytes = 262144;
  static constexpr Milliseconds kCandidateBatchDelay{500};

  static WebRTCService& instance();
  WebRTCService(PeerConnectionFactory& factory, Signaling signaling, Options options = {},
                Clock& clock = Clock::instance());
  ~WebRTCService() override;

  // Replaces the signaling hooks (the singleton uses WebSocketService's).
  void setSignaling(Signaling signaling) { _signaling = std::move(signaling); }

  // Starts the peer engine while a call is placed or rings, so that the connection does not wait
  // for it; an idle program keeps none of its threads or memory.
  void prepareEngine() { _factory.prepare(); }

  QCoro::Task<void> initializePeerConnection(QString sessionId, QString peerUsername, bool isCaller);
  // The rewritten description that was set as the local one.
  QCoro::Task<QString> createOffer();
  QCoro::Task<QString> createAnswer();
  // `type` is "offer" or "answer".
  QCoro::Task<void> setRemoteDescription(QString sdp, QString type);
  // {"candidate", "sdpMid", "sdpMLineIndex"} as received; failures are logged, never thrown.
  QCoro::Task<void> addIceCandidate(nlohmann::ordered_json candidate);
  // Failures are logged, never thrown.
  void sendMessage(const QString& text);
  QCoro::Task<void> close();

  // The call identifier of the current link.
  const std::optional<QString>& sessionId() const { return _sessionId; }
  const QString& peerUsername() const { return _peerUsername; }
  bool isClosing() const { return _closing; }
  bool hasPeerConnection() const { return _peerConnection != nullptr; }
  // The data channel's state; none when there is no channel.
  std::optional<DataChannelState> dataChannelState() const;
  // The candidate pair the current link sends on; none until ICE has chosen one.
  const std::optional<CandidatePair>& selectedCandidatePair() const { return _selectedPair; }
  // The code both users compare to know that nobody sits between them: from the certificates the
  // offer/answer exchange settled on. None until that exchange has completed.
  std::optional<QString> verificationCode() const;

  // Private steps, public for tests.
  QCoro::Task<void> _cleanup();
  QString _createSdp(const QString& engineSdp, bool isOffer) const;
  static std::pair<QString, QString> _extractIceCredentials(const QString& sdp);  // ufrag, pwd
  static QString _extractFingerprint(const QString& sdp);
  static QString _extractUsernameFragment(const QString& candidateLine);
  static int _getCandidatePriority(const QString& candidateLine);
  void _sendQueuedCandidates();
  void _setupDataChannel();

 Q_SIGNALS:
  void messageStream(const tavrello::Message& message);
  void connectionStateStream(tavrello::PeerConnectionState state);
  void iceConnectionStateStream(tavrello::IceConnectionState state);
  // The data channel's state, only ever forward (connecting, open, closing, closed). "open" comes
  // before any message the channel carried, also for a channel that arrived already open.
  void dataChannelStateStream(tavrello::DataChannelState state);

 private:
  PeerConnection& requireConnection() const;
  // The three streams deliver on the next turn of the event loop.
  void deliverLater(std::function<void()> emitter);
  void onLocalCandidate(const IceCandidate& candidate);
  void onDataChannelMessage(const QByteArray& data, bool binary);
  void reportChannelState(DataChannelState state);
  QCoro::Task<void> addToConnection(IceCandidate candidate);
  QCoro::Task<QString> describe(bool offer);

  PeerConnectionFactory& _factory;
  Signaling _signaling;
  Options _options;
  Clock& _clock;

  std::unique_ptr<PeerConnection> _peerConnection;
  std::shared_ptr<DataChannel> _dataChannel;
  std::optional<QString> _sessionId;
  QString _peerUsername;
  std::vector<nlohmann::ordered_json> _localCandidates;
  TimerHandle _batchTimer;
  std::vector<std::pair<QString, IceCandidate>> _heldCandidates;  // by sdpMid, first-held order
  bool _remoteDescriptionSet = false;
  bool _closing = false;
  // Set-up is waiting for the TURN credentials: remote candidates are held meanwhile.
  bool _awaitingIceServers = false;
  std::optional<CandidatePair> _selectedPair;
  std::optional<DataChannelState> _reportedChannelState;
  // Changes whenever the link is torn down, so a step that waited can tell its link is gone.
  std::uint64_t _generation = 0;
};

}  // namespace tavrello

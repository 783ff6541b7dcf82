#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// The peer-to-peer engine as the application sees it: one peer connection with data channels
// (no media). Only peer_connection_engine.cpp talks to the WebRTC library; tests substitute a fake
// factory. Every callback runs on the UI loop; callbacks that arrive after close() are dropped.
namespace tavrello {

// W3C RTCPeerConnectionState.
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// W3C RTCIceConnectionState.
enum class IceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
// W3C RTCDataChannelState.
enum class DataChannelState { Connecting, Open, Closing, Closed };

// The W3C names ("connected", "checking", "open", ...).
QString toString(PeerConnectionState state);
QString toString(IceConnectionState state);
QString toString(DataChannelState state);

class PeerConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SessionDescription {
  QString type;  // "offer" or "answer"
  QString sdp;
};

struct IceCandidate {
  QString candidate;  // the "candidate:..." line
  QString sdpMid;
  int sdpMLineIndex = 0;
};

struct DataChannelOptions {
  bool ordered = true;
  int maxRetransmits = -1;     // negative: no limit
  int maxPacketLifeTime = -1;  // milliseconds; negative: no limit
  bool negotiated = false;
  int id = -1;  // negative: chosen by the engine
  QString protocol;
};

struct IceServer {
  QString url;  // "stun:host:port" or "turn:host:port[?transport=udp|tcp]"
  // TURN only. The credential is a secret: it is handed to the engine and never logged.
  QString username;
  QString credential;
};

struct PeerConnectionConfig {
  std::vector<IceServer> iceServers;
  bool relayOnly = false;           // false: iceTransportPolicy "all"
  // Loopback interfaces are never used in production; tests run in a namespace that has nothing else.
  bool allowLoopback = false;
};

// The pair of candidates the connection sends on, with the W3C candidate types ("host",
// "srflx", "prflx", "relay").
struct CandidatePair {
  QString localType;
  QString remoteType;
  QString protocol;  // "udp" or "tcp"
};

// A DTLS certificate fingerprint as a session description states it: the hash function and the
// digest in hex pairs ("sha-256", "4C:5E:...:70").
struct DtlsFingerprint {
  QString algorithm;
  QString value;
};

// The certificates an offer/answer exchange settled on: ours and the other end's.
struct DtlsFingerprints {
  DtlsFingerprint local;
  DtlsFingerprint remote;
};

class DataChannel {
 public:
  struct Handlers {
    std::function<void(DataChannelState)> onStateChange;
    std::function<void(const QByteArray& data, bool binary)> onMessage;
  };

  virtual ~DataChannel() = default;
  virtual QString label() const = 0;
  virtual DataChannelState state() const = 0;
  // Events that arrived before the handlers were set are delivered to them, in order.
  virtual void setHandlers(Handlers handlers) = 0;
  // One text message, as UTF-8. False when the engine refused it (not open, buffer full).
  virtual bool sendText(const QString& text) = 0;
  virtual void close() = 0;
};

class PeerConnection {
 public:
  struct Handlers {
    std::function<void(const IceCandidate&)> onIceCandidate;
    std::function<void(PeerConnectionState)> onConnectionState;
    std::function<void(IceConnectionState)> onIceConnectionState;
    std::function<void(const QString&)> onSignalingState;
    std::function<void(const QString&)> onIceGatheringState;
    // The remote side opened a channel (callee side).
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
    // ICE chose (or changed) the pair it sends on.
    std::function<void(const CandidatePair&)> onSelectedCandidatePair;
  };
  // Completion callbacks of the asynchronous operations; `error` is empty on success. They are
  // delivered even after close() so that nobody waits forever.
  using DescriptionCallback = std::function<void(SessionDescription description, QString error)>;
  using DoneCallback = std::function<void(QString error)>;

  virtual ~PeerConnection() = default;
  virtual void createOffer(DescriptionCallback done) = 0;
  virtual void createAnswer(DescriptionCallback done) = 0;
  virtual void setLocalDescription(const SessionDescription& description, DoneCallback done) = 0;
  virtual void setRemoteDescription(const SessionDescription& description, DoneCallback done) = 0;
  virtual void addIceCandidate(const IceCandidate& candidate, DoneCallback done) = 0;
  // Throws PeerConnectionError.
  virtual std::shared_ptr<DataChannel> createDataChannel(const QString& label,
                                                         const DataChannelOptions& options) = 0;
  // Closes every channel and the connection; no handler runs afterwards. Idempotent.
  virtual void close() = 0;
  // The fingerprints of the applied local and remote descriptions once an offer/answer exchange
  // has completed (of the transport the data channel uses); none before that and after close().
  virtual std::optional<DtlsFingerprints> dtlsFingerprints() const { return std::nullopt; }
};

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  // Throws PeerConnectionError.
  virtual std::unique_ptr<PeerConnection> create(const PeerConnectionConfig& config,
                                                 PeerConnection::Handlers handlers) = 0;

  // Starts what create() needs (the engine's threads, libsrtp) without making a connection, so
  // that the first connection does not wait for it.
  virtual void prepare() {}

  // The WebRTC engine, started on the thread that runs the UI loop by the first connection it
  // creates (or by prepare()). It shuts itself down when the QCoreApplication is destroyed,
  // before static destruction.
  static PeerConnectionFactory& engine();
  // Closes every open connection, then releases the factory and its threads. Safe to call twice.
  static void shutdownEngine();
};

}  // namespace tavrello

Q_DECLARE_METATYPE(tavrello::PeerConnectionState)
Q_DECLARE_METATYPE(tavrello::IceConnectionState)
Q_DECLARE_METATYPE(tavrello::DataChannelState)

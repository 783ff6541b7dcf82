// The only translation unit that includes the WebRTC engine's headers. It is compiled with
// DCHECK_ALWAYS_ON like the packaged engine, or the one-definition rule breaks.
#include "platform/peer_connection.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <api/call/call_factory_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <p2p/base/connection.h>
#include <p2p/base/basic_packet_socket_factory.h>
#include <p2p/base/p2p_constants.h>
#include <p2p/base/port.h>
#include <p2p/client/basic_port_allocator.h>
#include <pc/session_description.h>
#include <pc/srtp_session.h>
#include <rtc_base/helpers.h>
#include <rtc_base/logging.h>
#include <rtc_base/network.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/ssl_fingerprint.h>
#include <rtc_base/thread.h>

#include <srtp2/srtp.h>

#include <algorithm>
#include <utility>

namespace tavrello {
namespace {

// Lives on the UI thread for as long as the engine: every engine callback is posted to it, and
// only its events are run at shutdown.
QObject* g_dispatcher = nullptr;

// Engine callbacks arrive on the engine's signaling thread. They copy what they need and post it
// to the UI loop; nothing on that thread ever waits for the UI thread.
template <typename Fn>
void postToUi(Fn&& fn) {
  if (g_dispatcher) QMetaObject::invokeMethod(g_dispatcher, std::forward<Fn>(fn), Qt::QueuedConnection);
}

QString fromStd(const std::string& text) { return QString::fromStdString(text); }
QString fromView(absl::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString errorText(const webrtc::RTCError& error) {
  QString text = QString::fromUtf8(error.message());
  return text.isEmpty() ? QString::fromUtf8(webrtc::ToString(error.type())) : text;
}

PeerConnectionState convert(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case S::kNew: return PeerConnectionState::New;
    case S::kConnecting: return PeerConnectionState::Connecting;
    case S::kConnected: return PeerConnectionState::Connected;
    case S::kDisconnected: return PeerConnectionState::Disconnected;
    case S::kFailed: return PeerConnectionState::Failed;
    case S::kClosed: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Closed;
}

IceConnectionState convert(webrtc::PeerConnectionInterface::IceConnectionState state) {
  using S = webrtc::PeerConnectionInterface::IceConnectionState;
  switch (state) {
    case S::kIceConnectionNew: return IceConnectionState::New;
    case S::kIceConnectionChecking: return IceConnectionState::Checking;
    case S::kIceConnectionConnected: return IceConnectionState::Connected;
    case S::kIceConnectionCompleted: return IceConnectionState::Completed;
    case S::kIceConnectionFailed: return IceConnectionState::Failed;
    case S::kIceConnectionDisconnected: return IceConnectionState::Disconnected;
    case S::kIceConnectionClosed:
    case S::kIceConnectionMax: return IceConnectionState::Closed;
  }
  return IceConnectionState::Closed;
}

DataChannelState convert(webrtc::DataChannelInterface::DataState state) {
  using S = webrtc::DataChannelInterface::DataState;
  switch (state) {
    case S::kConnecting: return DataChannelState::Connecting;
    case S::kOpen: return DataChannelState::Open;
    case S::kClosing: return DataChannelState::Closing;
    case S::kClosed: return DataChannelState::Closed;
  }
  return DataChannelState::Closed;
}

// The engine's internal candidate type names, as the W3C names them.
QString candidateType(const std::string& type) {
  if (type == cricket::LOCAL_PORT_TYPE) return QStringLiteral("host");
  if (type == cricket::STUN_PORT_TYPE) return QStringLiteral("srflx");
  if (type == cricket::PRFLX_PORT_TYPE) return QStringLiteral("prflx");
  if (type == cricket::RELAY_PORT_TYPE) return QStringLiteral("relay");
  return fromStd(type);
}

// The fingerprint of the transport a description bundles its sections onto.
std::optional<DtlsFingerprint> transportFingerprint(const webrtc::SessionDescriptionInterface* description) {
  if (!description || !description->description()) return std::nullopt;
  const cricket::SessionDescription& session = *description->description();
  const cricket::ContentGroup* bundle = session.GetGroupByName(cricket::GROUP_TYPE_BUNDLE);
  const cricket::ContentInfo* first = session.FirstContent();
  const std::string* name = bundle ? bundle->FirstContentName() : first ? &first->name : nullptr;
  const cricket::TransportInfo* transport = name ? session.GetTransportInfoByName(*name) : nullptr;
  if (!transport || !transport->description.identity_fingerprint) return std::nullopt;
  const rtc::SSLFingerprint& fingerprint = *transport->description.identity_fingerprint;
  return DtlsFingerprint{fromStd(fingerprint.algorithm), fromStd(fingerprint.GetRfc4572Fingerprint())};
}

// ---- data channels ----

// What the UI side of one channel knows. Touched on the UI thread only.
struct ChannelShared {
  DataChannel::Handlers handlers;
  bool hasHandlers = false;
  bool closed = false;
  std::vector<std::function<void(const DataChannel::Handlers&)>> early;  // events before setHandlers
};

void deliver(const std::weak_ptr<ChannelShared>& weak, std::function<void(const DataChannel::Handlers&)> event) {
  postToUi([weak, event = std::move(event)]() {
    auto shared = weak.lock();
    if (!shared || shared->closed) return;
    if (!shared->hasHandlers) {
      shared->early.push_back(event);
      return;
    }
    auto handlers = shared->handlers;  // a handler may replace them while it runs
    event(handlers);
  });
}

// Registered with the engine; runs on the signaling thread.
class ChannelObserver final : public webrtc::DataChannelObserver {
 public:
  ChannelObserver(rtc::scoped_refptr<webrtc::DataChannelInterface> channel, std::weak_ptr<ChannelShared> shared)
      : _channel(std::move(channel)), _shared(std::move(shared)) {}

  void OnStateChange() override {
    const DataChannelState state = convert(_channel->state());
    deliver(_shared, [state](const DataChannel::Handlers& h) {
      if (h.onStateChange) h.onStateChange(state);
    });
  }

  void OnMessage(const webrtc::DataBuffer& buffer) override {
    QByteArray data(reinterpret_cast<const char*>(buffer.data.cdata()), static_cast<qsizetype>(buffer.data.size()));
    const bool binary = buffer.binary;
    deliver(_shared, [data = std::move(data), binary](const DataChannel::Handlers& h) {
      if (h.onMessage) h.onMessage(data, binary);
    });
  }

 private:
  rtc::scoped_refptr<webrtc::DataChannelInterface> _channel;
  std::weak_ptr<ChannelShared> _shared;
};

// One channel with its observer. The observer is registered on creation (for a received channel:
// inside OnDataChannel, on the signaling thread, so that no early message is lost) and
// unregistered before it is destroyed.
struct ChannelLink {
  ChannelLink(rtc::scoped_refptr<webrtc::DataChannelInterface> c)
      : channel(std::move(c)), shared(std::make_shared<ChannelShared>()),
        observer(std::make_unique<ChannelObserver>(channel, shared)) {
    channel->RegisterObserver(observer.get());
  }
  ~ChannelLink() { release(); }

  void release() {
    if (!channel) return;
    shared->closed = true;
    channel->UnregisterObserver();  // returns once no callback is running
    channel->Close();
    observer.reset();
    channel = nullptr;
  }

  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  std::shared_ptr<ChannelShared> shared;
  std::unique_ptr<ChannelObserver> observer;
};

class EngineDataChannel final : public DataChannel {
 public:
  explicit EngineDataChannel(std::shared_ptr<ChannelLink> link)
      : _link(std::move(link)), _label(fromStd(_link->channel->label())) {}

  QString label() const override { return _label; }

  DataChannelState state() const override {
    if (!_link->channel || _link->shared->closed) return DataChannelState::Closed;
    return convert(_link->channel->state());
  }

  void setHandlers(Handlers handlers) override {
    auto& shared = *_link->shared;
    shared.handlers = std::move(handlers);
    shared.hasHandlers = true;
    auto early = std::move(shared.early);
    shared.early.clear();
    for (const auto& event : early) {
      if (shared.closed) break;
      auto copy = shared.handlers;
      event(copy);
    }
  }

  bool sendText(const QString& text) override {
    if (!_link->channel || _link->shared->closed) return false;
    return _link->channel->Send(webrtc::DataBuffer(text.toStdString()));
  }

  void close() override {
    if (!_link->channel || _link->shared->closed) return;
    _link->shared->closed = true;
    _link->channel->Close();
  }

 private:
  std::shared_ptr<ChannelLink> _link;
  QString _label;
};

// ---- peer connections ----

struct ConnectionShared {
  PeerConnection::Handlers handlers;
  bool closed = false;
};

// Registered with the engine; runs on the signaling thread. After PeerConnectionInterface::Close()
// returns, the engine calls it no more, so the UI thread may then read and destroy it.
class ConnectionObserver final : public webrtc::PeerConnectionObserver {
 public:
  explicit ConnectionObserver(std::weak_ptr<ConnectionShared> shared) : _shared(std::move(shared)) {}

  template <typename Fn>
  void post(Fn fn) {
    postToUi([weak = _shared, fn = std::move(fn)]() {
      auto shared = weak.lock();
      if (!shared || shared->closed) return;
      auto handlers = shared->handlers;  // a handler may close the connection while it runs
      fn(handlers);
    });
  }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override {
    post([text = fromView(webrtc::PeerConnectionInterface::AsString(state))](const PeerConnection::Handlers& h) {
      if (h.onSignalingState) h.onSignalingState(text);
    });
  }

  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    post([text = fromView(webrtc::PeerConnectionInterface::AsString(state))](const PeerConnection::Handlers& h) {
      if (h.onIceGatheringState) h.onIceGatheringState(text);
    });
  }

  void OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    post([state = convert(state)](const PeerConnection::Handlers& h) {
      if (h.onIceConnectionState) h.onIceConnectionState(state);
    });
  }

  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    post([state = convert(state)](const PeerConnection::Handlers& h) {
      if (h.onConnectionState) h.onConnectionState(state);
    });
  }

  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string line;
    if (!candidate->ToString(&line)) return;
    IceCandidate copy{fromStd(line), fromStd(candidate->sdp_mid()), candidate->sdp_mline_index()};
    post([copy](const PeerConnection::Handlers& h) {
      if (h.onIceCandidate) h.onIceCandidate(copy);
    });
  }

  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    auto link = std::make_shared<ChannelLink>(channel);
    _received.push_back(link);
    post([link](const PeerConnection::Handlers& h) {
      auto wrapper = std::make_shared<EngineDataChannel>(link);
      if (h.onDataChannel) h.onDataChannel(wrapper);
    });
  }

  void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) override {
    const auto& pair = event.selected_candidate_pair;
    CandidatePair copy{candidateType(pair.local_candidate().type()), candidateType(pair.remote_candidate().type()),
                       fromStd(pair.local_candidate().protocol())};
    post([copy](const PeerConnection::Handlers& h) {
      if (h.onSelectedCandidatePair) h.onSelectedCandidatePair(copy);
    });
  }

  void OnRenegotiationNeeded() override {}

  // Channels that arrived from the remote side; read only after Close().
  std::vector<std::shared_ptr<ChannelLink>> takeReceived() { return std::move(_received); }

 private:
  std::weak_ptr<ConnectionShared> _shared;
  std::vector<std::shared_ptr<ChannelLink>> _received;  // signaling thread until Close()
};

class DescriptionObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit DescriptionObserver(PeerConnection::DescriptionCallback done) : _done(std::move(done)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
    std::string sdp;
    owned->ToString(&sdp);
    SessionDescription result{fromStd(owned->type()), fromStd(sdp)};
    postToUi([done = _done, result]() { done(result, {}); });
  }
  void OnFailure(webrtc::RTCError error) override {
    postToUi([done = _done, text = errorText(error)]() { done({}, text.isEmpty() ? QStringLiteral("failed") : text); });
  }

 private:
  PeerConnection::DescriptionCallback _done;
};

class LocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit LocalObserver(PeerConnection::DoneCallback done) : _done(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    postToUi([done = _done, text = error.ok() ? QString() : errorText(error)]() { done(text); });
  }

 private:
  PeerConnection::DoneCallback _done;
};

class RemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit RemoteObserver(PeerConnection::DoneCallback done) : _done(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    postToUi([done = _done, text = error.ok() ? QString() : errorText(error)]() { done(text); });
  }

 private:
  PeerConnection::DoneCallback _done;
};

std::unique_ptr<webrtc::SessionDescriptionInterface> parseDescription(const SessionDescription& description,
                                                                      QString& error) {
  auto type = webrtc::SdpTypeFromString(description.type.toStdString());
  if (!type) {
    error = QStringLiteral("unknown description type \"%1\"").arg(description.type);
    return nullptr;
  }
  webrtc::SdpParseError parseError;
  auto parsed = webrtc::CreateSessionDescription(*type, description.sdp.toStdString(), &parseError);
  if (!parsed) {
    error = QStringLiteral("invalid session description: %1 (line \"%2\")")
                .arg(fromStd(parseError.description), fromStd(parseError.line));
  }
  return parsed;
}

// libsrtp as the system builds it loads its crypto library for every SRTP session it creates and
// unloads it when the last one goes: about 8 ms for each of the two sessions of every call (the
// data channel never uses them, but DTLS negotiates them all the same). One idle session that
// never protects anything keeps the library loaded; its key is random and thrown away.
srtp_t holdSrtpBackend() {
  std::string key;
  if (!rtc::CreateRandomData(SRTP_AES_ICM_128_KEY_LEN_WSALT, &key)) return nullptr;
  srtp_policy_t policy{};
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = reinterpret_cast<unsigned char*>(key.data());
  policy.window_size = 1024;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) return nullptr;
  return session;
}

class Engine;
Engine* g_engine = nullptr;

class EngineConnection final : public PeerConnection {
 public:
  EngineConnection(Engine& engine, std::shared_ptr<ConnectionShared> shared, std::unique_ptr<ConnectionObserver> observer,
                   rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc);
  ~EngineConnection() override;

  void createOffer(DescriptionCallback done) override {
    if (!usable(done)) return;
    _pc->CreateOffer(rtc::make_ref_counted<DescriptionObserver>(std::move(done)).get(),
                     webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }

  void createAnswer(DescriptionCallback done) override {
    if (!usable(done)) return;
    _pc->CreateAnswer(rtc::make_ref_counted<DescriptionObserver>(std::move(done)).get(),
                      webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }

  void setLocalDescription(const SessionDescription& description, DoneCallback done) override {
    if (!usable(done)) return;
    QString error;
    auto parsed = parseDescription(description, error);
    if (!parsed) return fail(std::move(done), error);
    _pc->SetLocalDescription(std::move(parsed), rtc::make_ref_counted<LocalObserver>(std::move(done)));
  }

  void setRemoteDescription(const SessionDescription& description, DoneCallback done) override {
    if (!usable(done)) return;
    QString error;
    auto parsed = parseDescription(description, error);
    if (!parsed) return fail(std::move(done), error);
    _pc->SetRemoteDescription(std::move(parsed), rtc::make_ref_counted<RemoteObserver>(std::move(done)));
  }

  void addIceCandidate(const IceCandidate& candidate, DoneCallback done) override {
    if (!usable(done)) return;
    webrtc::SdpParseError parseError;
    std::unique_ptr<webrtc::IceCandidateInterface> parsed(webrtc::CreateIceCandidate(
        candidate.sdpMid.toStdString(), candidate.sdpMLineIndex, candidate.candidate.toStdString(), &parseError));
    if (!parsed) return fail(std::move(done), QStringLiteral("invalid candidate: %1").arg(fromStd(parseError.description)));
    _pc->AddIceCandidate(std::move(parsed), [done = std::move(done)](webrtc::RTCError error) {
      postToUi([done, text = error.ok() ? QString() : errorText(error)]() { done(text); });
    });
  }

  std::shared_ptr<DataChannel> createDataChannel(const QString& label, const DataChannelOptions& options) override {
    if (!_pc) throw PeerConnectionError("the peer connection is closed");
    webrtc::DataChannelInit init;
    init.ordered = options.ordered;
    if (options.maxRetransmits >= 0) init.maxRetransmits = options.maxRetransmits;
    if (options.maxPacketLifeTime >= 0) init.maxRetransmitTime = options.maxPacketLifeTime;
    init.negotiated = options.negotiated;
    init.id = options.id;
    init.protocol = options.protocol.toStdString();
    auto result = _pc->CreateDataChannelOrError(label.toStdString(), &init);
    if (!result.ok()) throw PeerConnectionError(errorText(result.error()).toStdString());
    auto link = std::make_shared<ChannelLink>(result.MoveValue());
    _ownChannels.push_back(link);
    return std::make_shared<EngineDataChannel>(link);
  }

  void close() override;
  std::optional<DtlsFingerprints> dtlsFingerprints() const override;

 private:
  template <typename Callback>
  bool usable(Callback& done) {
    if (_pc) return true;
    fail(std::move(done), QStringLiteral("the peer connection is closed"));
    return false;
  }
  template <typename Callback>
  static void fail(Callback done, QString error) {
    postToUi([done = std::move(done), error]() {
      if constexpr (std::is_invocable_v<Callback, QString>) {
        done(error);
      } else {
        done(SessionDescription{}, error);
      }
    });
  }

  Engine& _engine;
  std::shared_ptr<ConnectionShared> _shared;
  std::unique_ptr<ConnectionObserver> _observer;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> _pc;
  std::vector<std::shared_ptr<ChannelLink>> _ownChannels;
};

class Engine final : public PeerConnectionFactory {
 public:
  Engine() {
    const rtc::LoggingSeverity severity = logSeverity();
    rtc::LogMessage::LogToDebug(severity);
    if (severity != rtc::LS_NONE) {
      // Timing questions (how long the handshakes take) need the time and thread of each line.
      rtc::LogMessage::LogTimestamps();
      rtc::LogMessage::LogThreads();
    }
    rtc::InitializeSSL();
    _network = rtc::Thread::CreateWithSocketServer();
    _worker = rtc::Thread::Create();
    _signaling = rtc::Thread::Create();
    _network->SetName("webrtc-network", nullptr);
    _worker->SetName("webrtc-worker", nullptr);
    _signaling->SetName("webrtc-signaling", nullptr);
    if (!_network->Start() || !_worker->Start() || !_signaling->Start()) {
      throw PeerConnectionError("could not start the WebRTC threads");
    }
    // Data only: no media engine, no audio device, no codecs.
    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = _network.get();
    deps.worker_thread = _worker.get();
    deps.signaling_thread = _signaling.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.call_factory = webrtc::CreateCallFactory();
    // Our own, so that each connection can get a port allocator of its own (see create()); the
    // factory owns them and outlives every connection.
    auto networks = std::make_unique<rtc::BasicNetworkManager>(_network->socketserver());
    auto sockets = std::make_unique<rtc::BasicPacketSocketFactory>(_network->socketserver());
    _networks = networks.get();
    _sockets = sockets.get();
    deps.network_manager = std::move(networks);
    deps.packet_socket_factory = std::move(sockets);
    _factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!_factory) throw PeerConnectionError("could not create the WebRTC peer connection factory");
    // Left to itself the engine starts libsrtp (its cipher self-tests: 35 ms on a quiet machine,
    // 200 ms on a busy one, on the network thread) when a call's DTLS handshake completes, and stops
    // it when the call ends: every call waited for it between ICE "connected" and the channel
    // opening. Started once here instead, in the background on the worker thread (idle without
    // media), and kept until the engine goes; create() waits for it.
    cricket::ProhibitLibsrtpInitialization();
    _worker->PostTask([this] {
      if (srtp_init() != srtp_err_status_ok) {
        RTC_LOG(LS_ERROR) << "libsrtp did not start";
        return;
      }
      _srtpBackendHold = holdSrtpBackend();
    });
  }

  ~Engine() override {
    // Connections first, then the factory, then the threads that run them.
    auto live = _live;
    for (auto* connection : live) connection->close();
    flushPosted();
    _factory = nullptr;
    flushPosted();
    _signaling->Stop();
    _worker->Stop();
    _network->Stop();
    _signaling.reset();
    _worker.reset();
    _network.reset();
    if (_srtpBackendHold) srtp_dealloc(_srtpBackendHold);
    srtp_shutdown();
    rtc::CleanupSSL();
  }

  std::unique_ptr<PeerConnection> create(const PeerConnectionConfig& config, PeerConnection::Handlers handlers) override {
    if (!_srtpReady) {
      _worker->BlockingCall([] {});  // libsrtp's start, posted before, has run
      _srtpReady = true;
    }
    webrtc::PeerConnectionFactoryInterface::Options options;
    options.network_ignore_mask = config.allowLoopback ? 0 : rtc::kDefaultNetworkIgnoreMask;
    _factory->SetOptions(options);

    webrtc::PeerConnectionInterface::RTCConfiguration rtcConfig;
    rtcConfig.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    rtcConfig.type = config.relayOnly ? webrtc::PeerConnectionInterface::kRelay : webrtc::PeerConnectionInterface::kAll;
    for (const auto& entry : config.iceServers) {
      webrtc::PeerConnectionInterface::IceServer server;
      server.urls.push_back(entry.url.toStdString());
      server.username = entry.username.toStdString();
      server.password = entry.credential.toStdString();
      rtcConfig.servers.push_back(server);
    }

    auto shared = std::make_shared<ConnectionShared>();
    shared->handlers = std::move(handlers);
    auto observer = std::make_unique<ConnectionObserver>(shared);
    webrtc::PeerConnectionDependencies deps(observer.get());
    auto allocator = std::make_unique<cricket::BasicPortAllocator>(_networks, _sockets);
    cricket::BasicPortAllocator* ports = allocator.get();
    deps.allocator = std::move(allocator);
    auto result = _factory->CreatePeerConnectionOrError(rtcConfig, std::move(deps));
    if (!result.ok()) throw PeerConnectionError(errorText(result.error()).toStdString());
    // The connection spaces its gathering phases 50 ms apart (UDP, then relays, then TCP), so the
    // last host candidate came 100 ms after the first and the 500 ms candidate batch, which waits
    // for the last, left that much later. The same candidates, gathered at once.
    _network->BlockingCall([ports] { ports->set_step_delay(0); });
    return std::make_unique<EngineConnection>(*this, shared, std::move(observer), result.MoveValue());
  }

  rtc::Thread* signalingThread() const { return _signaling.get(); }
  void track(EngineConnection* connection) { _live.push_back(connection); }
  void untrack(EngineConnection* connection) { std::erase(_live, connection); }

  // Runs what the engine threads already posted, while the engine can still release what those
  // events hold.
  static void flushPosted() {
    if (g_dispatcher) QCoreApplication::sendPostedEvents(g_dispatcher, QEvent::MetaCall);
  }

 private:
  static rtc::LoggingSeverity logSeverity() {
    const QByteArray level = qgetenv("TAVRELLO_WEBRTC_LOG");
    if (level == "verbose") return rtc::LS_VERBOSE;
    if (level == "info") return rtc::LS_INFO;
    if (level == "warning") return rtc::LS_WARNING;
    if (level == "error") return rtc::LS_ERROR;
    return rtc::LS_NONE;
  }

  std::unique_ptr<rtc::Thread> _network;
  std::unique_ptr<rtc::Thread> _worker;
  std::unique_ptr<rtc::Thread> _signaling;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> _factory;
  std::vector<EngineConnection*> _live;
  bool _srtpReady = false;
  srtp_t _srtpBackendHold = nullptr;  // written on the worker thread before create() goes on
  rtc::BasicNetworkManager* _networks = nullptr;        // owned by the factory
  rtc::BasicPacketSocketFactory* _sockets = nullptr;  // owned by the factory
};

EngineConnection::EngineConnection(Engine& engine, std::shared_ptr<ConnectionShared> shared,
                                   std::unique_ptr<ConnectionObserver> observer,
                                   rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc)
    : _engine(engine), _shared(std::move(shared)), _observer(std::move(observer)), _pc(std::move(pc)) {
  _engine.track(this);
}

EngineConnection::~EngineConnection() {
  close();
  if (g_engine == &_engine) _engine.untrack(this);  // a connection may outlive the engine's shutdown
}

void EngineConnection::close() {
  if (!_pc) return;
  _shared->closed = true;
  for (auto& link : _ownChannels) link->release();
  _pc->Close();  // synchronous: no observer callback runs after it
  for (auto& link : _observer->takeReceived()) link->release();
  _ownChannels.clear();
  _pc = nullptr;
  _observer.reset();
}

std::optional<DtlsFingerprints> EngineConnection::dtlsFingerprints() const {
  if (!_pc) return std::nullopt;
  // The descriptions belong to the signaling thread, which never waits for this one.
  return _engine.signalingThread()->BlockingCall([pc = _pc]() -> std::optional<DtlsFingerprints> {
    auto local = transportFingerprint(pc->current_local_description());
    auto remote = transportFingerprint(pc->current_remote_description());
    if (!local || !remote) return std::nullopt;
    return DtlsFingerprints{std::move(*local), std::move(*remote)};
  });
}

Engine& startedEngine() {
  if (!g_engine) {
    if (!g_dispatcher) g_dispatcher = new QObject();
    g_engine = new Engine();
    // The engine's threads must be gone before static destruction.
    qAddPostRoutine(&PeerConnectionFactory::shutdownEngine);
  }
  return *g_engine;
}

// What engine() hands out: the engine (three threads, its factory, libsrtp) starts with the first
// connection or with prepare(), not when a service first asks for the factory at start-up.
class DeferredEngine final : public PeerConnectionFactory {
 public:
  std::unique_ptr<PeerConnection> create(const PeerConnectionConfig& config, PeerConnection::Handlers handlers) override {
    return startedEngine().create(config, std::move(handlers));
  }
  void prepare() override { startedEngine(); }
};

}  // namespace

PeerConnectionFactory& PeerConnectionFactory::engine() {
  static DeferredEngine deferred;
  return deferred;
}

void PeerConnectionFactory::shutdownEngine() {
  auto* engine = std::exchange(g_engine, nullptr);
  delete engine;
  // Nothing posts any more; what is still queued is dropped with the dispatcher.
  delete std::exchange(g_dispatcher, nullptr);
}

}  // namespace tavrello

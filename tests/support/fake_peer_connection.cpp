/*
 * Implements a peer connection that tests drive. For each connection the factory makes a shared
 * FakeConnection state and a FakePeerConnection that reads and writes it, so the test still holds
 * the state after the code under test drops the connection. Operations use up one-shot errors
 * armed on the state, record descriptions, candidates and channels, and post their callbacks to
 * the Qt event loop so they complete later. Events the test raises through FakeConnection call the
 * stored handlers at once and are ignored after close.
 */
#include "fake_peer_connection.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tavrello::testing {
namespace {

// The first "a=fingerprint:" line of a description, split at its space.
std::optional<DtlsFingerprint> fingerprintIn(const QString& sdp) {
  const QLatin1String prefix("a=fingerprint:");
  const qsizetype at = sdp.indexOf(prefix);
  // No fingerprint attribute at all gives nullopt.
  if (at < 0) return std::nullopt;
  const qsizetype from = at + prefix.size();
  qsizetype end = from;
  while (end < sdp.size() && sdp.at(end) != u'\r' && sdp.at(end) != u'\n') ++end;
  const QString line = sdp.mid(from, end - from);
  const qsizetype space = line.indexOf(u' ');
  // A line with no space gives nullopt.
  if (space < 0) return std::nullopt;
  return DtlsFingerprint{line.left(space), line.mid(space + 1)};
}

template <typename Fn>
void post(Fn&& fn) {
  // A queued invocation on the application object runs fn on a later pass of the event loop, never
  // inside the caller; it needs a QCoreApplication to exist.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Fn>(fn), Qt::QueuedConnection);
}

class FakePeerConnection final : public PeerConnection {
 public:
  explicit FakePeerConnection(std::shared_ptr<FakeConnection> state) : _state(std::move(state)) {}
  // Destroying the connection closes it, which also closes its channels.
  ~FakePeerConnection() override { close(); }

  void createOffer(DescriptionCallback done) override { describe(QStringLiteral("offer"), _state->offerSdp, std::move(done)); }
  void createAnswer(DescriptionCallback done) override {
    // An answer needs a remote offer first; this failure also arrives through the callback rather
    // than being thrown.
    if (!_state->remoteDescription) {
      post([done]() { done({}, QStringLiteral("no remote offer")); });
      return;
    }
    describe(QStringLiteral("answer"), _state->answerSdp, std::move(done));
  }

  void setLocalDescription(const SessionDescription& description, DoneCallback done) override {
    // std::exchange uses up the armed error, so only one call fails. A closed connection fails
    // with "closed", and the description is recorded only on success.
    QString error = std::exchange(_state->setLocalError, QString());
    if (error.isEmpty() && _state->closed) error = QStringLiteral("closed");
    if (error.isEmpty()) _state->localDescription = description;
    post([done, error]() { done(error); });
  }

  void setRemoteDescription(const SessionDescription& description, DoneCallback done) override {
    QString error = std::exchange(_state->setRemoteError, QString());
    if (error.isEmpty() && _state->closed) error = QStringLiteral("closed");
    if (error.isEmpty()) _state->remoteDescription = description;
    post([done, error]() { done(error); });
  }

  void addIceCandidate(const IceCandidate& candidate, DoneCallback done) override {
    QString error = std::exchange(_state->addCandidateError, QString());
    // A candidate added before any remote description fails.
    if (error.isEmpty() && !_state->remoteDescription) error = QStringLiteral("no remote description");
    if (error.isEmpty()) _state->addedCandidates.push_back(candidate);
    post([done, error]() { done(error); });
  }

  std::shared_ptr<DataChannel> createDataChannel(const QString& label, const DataChannelOptions& options) override {
    // Unlike the other operations, this one throws at once instead of reporting through a
    // callback.
    if (_state->closed) throw PeerConnectionError("closed");
    auto channel = std::make_shared<FakeDataChannel>(label, options);
    _state->channels.push_back(channel);
    return channel;
  }

  std::optional<DtlsFingerprints> dtlsFingerprints() const override {
    // Fingerprints need an open connection with both descriptions set, each holding a parsable
    // fingerprint line.
    if (_state->closed || !_state->localDescription || !_state->remoteDescription) return std::nullopt;
    auto local = fingerprintIn(_state->localDescription->sdp);
    auto remote = fingerprintIn(_state->remoteDescription->sdp);
    if (!local || !remote) return std::nullopt;
    return DtlsFingerprints{*local, *remote};
  }

  void close() override {
    // A repeated close does nothing, so closeCalls counts only the first one.
    if (_state->closed) return;
    _state->closed = true;
    ++_state->closeCalls;
    for (auto& channel : _state->channels) channel->close();
  }

 private:
  void describe(const QString& type, const QString& sdp, DescriptionCallback done) {
    QString error = std::exchange(_state->createError, QString());
    if (error.isEmpty() && _state->closed) error = QStringLiteral("closed");
    // On error the callback receives an empty description along with the message.
    post([done, type, sdp, error]() { done(error.isEmpty() ? SessionDescription{type, sdp} : SessionDescription{}, error); });
  }

  std::shared_ptr<FakeConnection> _state;
};

}  // namespace

bool FakeDataChannel::sendText(const QString& text) {
  // A closed or not-yet-open channel, or one told to refuse, returns false and records nothing.
  if (_closed || _state != DataChannelState::Open || refuseSends) return false;
  _sent.push_back(text);
  return true;
}

void FakeDataChannel::close() {
  if (_closed) return;
  _closed = true;
  // Closing reports no state change to the handlers.
  _state = DataChannelState::Closed;
}

void FakeDataChannel::setState(DataChannelState state) {
  // After close, state changes are neither applied nor reported.
  if (_closed) return;
  _state = state;
  if (auto handler = _handlers.onStateChange) handler(state);
}

void FakeDataChannel::receiveText(const QString& text) {
  if (_closed) return;
  // Text arrives at the handler as UTF-8 bytes with the binary flag false.
  if (auto handler = _handlers.onMessage) handler(text.toUtf8(), false);
}

void FakeDataChannel::receiveBinary(const QByteArray& data) {
  if (_closed) return;
  if (auto handler = _handlers.onMessage) handler(data, true);
}

// Fixed fingerprint texts, so tests can compare what they find in descriptions with known values.
const QString FakeConnection::kFingerprint = QStringLiteral(
    "4C:5E:2A:91:0B:77:D3:18:6F:A0:E2:4B:9C:13:58:D7:20:6A:F1:3E:88:C5:07:B2:94:1D:6E:3F:A8:52:CB:70");
const QString FakeConnection::kOtherFingerprint = QStringLiteral(
    "9F:03:B6:7E:21:C4:58:AD:E0:3B:71:96:0F:D2:8C:45:B7:1A:E9:62:04:5D:C3:88:F1:2E:7B:A6:39:D0:54:CE");

// The offer uses setup "actpass" and the answer "active"; the ICE username and password also
// differ by type. The placeholders are numbered, so the argument order ufrag, password, setup,
// fingerprint fills %1 to %4, even though %4 appears before %3 in the text.
QString FakeConnection::defaultSdp(const QString& type, const QString& fingerprint) {
  const QString setup = type == QLatin1String("offer") ? QStringLiteral("actpass") : QStringLiteral("active");
  return QStringLiteral(
             "v=0\r\n"
             "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
             "s=-\r\n"
             "t=0 0\r\n"
             "a=group:BUNDLE 0\r\n"
             "a=extmap-allow-mixed\r\n"
             "a=msid-semantic: WMS\r\n"
             "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
             "c=IN IP4 0.0.0.0\r\n"
             "a=ice-ufrag:%1\r\n"
             "a=ice-pwd:%2\r\n"
             "a=ice-options:trickle\r\n"
             "a=fingerprint:sha-256 %4\r\n"
             "a=setup:%3\r\n"
             "a=mid:0\r\n"
             "a=sctp-port:5000\r\n"
             "a=max-message-size:262144\r\n")
      .arg(type == QLatin1String("offer") ? QStringLiteral("Xo7q") : QStringLiteral("bT2k"),
           type == QLatin1String("offer") ? QStringLiteral("pYQb8l3rW0cJm2zKx4dEaF9s") : QStringLiteral("Hq3nV7dLw1pR5tY9uZ2xC6bM"),
           setup, fingerprint);
}

void FakeConnection::emitCandidate(const IceCandidate& candidate) {
  // Once the connection is closed, test-raised events are dropped.
  if (closed) return;
  if (auto handler = handlers.onIceCandidate) handler(candidate);
}

void FakeConnection::emitConnectionState(PeerConnectionState state) {
  if (closed) return;
  if (auto handler = handlers.onConnectionState) handler(state);
}

void FakeConnection::emitIceConnectionState(IceConnectionState state) {
  if (closed) return;
  if (auto handler = handlers.onIceConnectionState) handler(state);
}

std::shared_ptr<FakeDataChannel> FakeConnection::deliverDataChannel(const QString& label, DataChannelState initial) {
  // Returns nullptr after close. Otherwise the initial state is set directly, without a
  // state-change report, before the handler receives the channel.
  if (closed) return nullptr;
  auto channel = std::make_shared<FakeDataChannel>(label);
  channel->_state = initial;
  channels.push_back(channel);
  if (auto handler = handlers.onDataChannel) handler(channel);
  return channel;
}

std::unique_ptr<PeerConnection> FakePeerConnectionFactory::create(const PeerConnectionConfig& config,
                                                                  PeerConnection::Handlers handlers) {
  // Throws before any state is made, so connections() does not grow on a failed create.
  if (!createError.isEmpty()) throw PeerConnectionError(createError.toStdString());
  auto state = std::make_shared<FakeConnection>();
  state->config = config;
  state->handlers = std::move(handlers);
  // Runs before the connection is handed out, so errors it arms apply to the very first operation.
  if (onCreate) onCreate(*state);
  _connections.push_back(state);
  return std::make_unique<FakePeerConnection>(state);
}

}  // namespace tavrello::testing

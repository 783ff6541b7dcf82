#pragma once

#include "platform/peer_connection.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavrello::testing {

// A data channel the test drives: it opens, receives and refuses on command and records what was
// sent. Like the engine, it reports nothing after it was closed.
class FakeDataChannel final : public DataChannel {
 public:
  explicit FakeDataChannel(QString label, DataChannelOptions options = {})
      : _label(std::move(label)), _options(std::move(options)) {}

  QString label() const override { return _label; }
  DataChannelState state() const override { return _state; }
  void setHandlers(Handlers handlers) override { _handlers = std::move(handlers); }
  bool sendText(const QString& text) override;
  void close() override;

  // Test side.
  const DataChannelOptions& options() const { return _options; }
  void setState(DataChannelState state);  // reports the change
  void receiveText(const QString& text);
  void receiveBinary(const QByteArray& data);
  const QStringList& sent() const { return _sent; }
  bool closed() const { return _closed; }
  bool refuseSends = false;

 private:
  friend class FakeConnection;
  QString _label;
  DataChannelOptions _options;
  DataChannelState _state = DataChannelState::Connecting;
  Handlers _handlers;
  QStringList _sent;
  bool _closed = false;
};

// A peer connection the test drives. Completion callbacks are posted to the event loop, as the
// engine does; events raised by the test run at once and are dropped after close().
class FakeConnection {
 public:
  PeerConnectionConfig config;
  PeerConnection::Handlers handlers;

  // The digest of the sha-256 fingerprint in the engine's descriptions, and another certificate's
  // for the far end of a call.
  static const QString kFingerprint;
  static const QString kOtherFingerprint;

  // What the engine would produce: "a=" lines end in CRLF like the engine's.
  QString offerSdp = defaultSdp(QStringLiteral("offer"));
  QString answerSdp = defaultSdp(QStringLiteral("answer"));
  static QString defaultSdp(const QString& type, const QString& fingerprint = kFingerprint);

  // Errors the next operation of that kind completes with ("" = success).
  QString createError;
  QString setLocalError;
  QString setRemoteError;
  QString addCandidateError;

  std::optional<SessionDescription> localDescription;
  std::optional<SessionDescription> remoteDescription;
  std::vector<IceCandidate> addedCandidates;
  std::vector<std::shared_ptr<FakeDataChannel>> channels;  // created or delivered, in order
  bool closed = false;
  int closeCalls = 0;

  // Test side: raise engine events.
  void emitCandidate(const IceCandidate& candidate);
  void emitConnectionState(PeerConnectionState state);
  void emitIceConnectionState(IceConnectionState state);
  // A channel the remote side opened; the engine may hand it over already open.
  std::shared_ptr<FakeDataChannel> deliverDataChannel(const QString& label,
                                                      DataChannelState initial = DataChannelState::Connecting);
  std::shared_ptr<FakeDataChannel> channel() const { return channels.empty() ? nullptr : channels.back(); }
};

class FakePeerConnectionFactory final : public PeerConnectionFactory {
 public:
  std::unique_ptr<PeerConnection> create(const PeerConnectionConfig& config,
                                         PeerConnection::Handlers handlers) override;

  void prepare() override { ++prepared; }

  QString createError;  // non-empty: create() throws it
  int prepared = 0;     // prepare() calls
  // Runs on every new connection before it is handed out (to arm its errors, say).
  std::function<void(FakeConnection&)> onCreate;
  const std::vector<std::shared_ptr<FakeConnection>>& connections() const { return _connections; }
  std::shared_ptr<FakeConnection> last() const { return _connections.empty() ? nullptr : _connections.back(); }

 private:
  std::vector<std::shared_ptr<FakeConnection>> _connections;
};

}  // namespace tavrello::testing

#pragma once

#include "core/services/webrtc_service.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <vector>

namespace tavrello::testing {

class WsFixture;

// Stands in for call control in peer-session tests: one WebRTCService on the real engine,
// signalled through a WebSocket relay on 127.0.0.1. The caller sends "webrtc-offer", the callee
// answers; both trade "ice-candidate" batches. Every message names its addressee in
// "targetUsername" and peers ignore what is not theirs.
class SignalingPeer : public QObject {
  Q_OBJECT

 public:
  SignalingPeer(QString name, const QString& relayUrl, WebRTCServiceOptions options = loopbackOptions());
  ~SignalingPeer() override;

  // STUN on loopback (nobody answers) and loopback candidates allowed: for a namespace with lo only.
  static WebRTCServiceOptions loopbackOptions();
  // Scripts the fixture to hand every call message to every connection.
  static void relayCallMessages(WsFixture& fixture);
  // True when the only network interfaces are loopback ones.
  static bool networkIsLoopbackOnly();

  const QString& name() const { return _name; }
  WebRTCService& service() { return _service; }
  bool signalingOpen() const { return _socket.state() == QAbstractSocket::ConnectedState; }
  bool channelOpen() const { return _service.dataChannelState() == DataChannelState::Open; }

  // Caller: sets up the link and sends the offer to `callee`. Failures land in errors().
  void call(const QString& callee, const QString& sessionId);
  void send(const nlohmann::ordered_json& message);

  const QStringList& received() const { return _received; }
  void clearReceived() { _received.clear(); }
  const std::vector<PeerConnectionState>& states() const { return _states; }
  const QStringList& errors() const { return _errors; }
  // Sends every received text straight back.
  bool echo = false;

 Q_SIGNALS:
  void textReceived(const QString& text);

 private:
  void onFrame(const QString& text);
  QCoro::Task<void> placeCall(QString callee, QString sessionId);
  QCoro::Task<void> answerOffer(nlohmann::ordered_json message);
  QCoro::Task<void> applyAnswer(nlohmann::ordered_json message);

  QString _name;
  QWebSocket _socket;
  WebRTCService _service;
  QStringList _received;
  std::vector<PeerConnectionState> _states;
  QStringList _errors;
};

}  // namespace tavrello::testing

/*
 * IdleFactory gives the peer session an IdleConnection and keeps a pointer to it in last, so a
 * fuzz target can reach the handlers the session registered and call onDataChannel itself.
 * RawChannel keeps whatever handlers the session sets, and deliver hands a payload to onMessage
 * the way the engine would. Description requests complete at once with an empty description and an
 * error text, and the other calls complete at once or do nothing, so no negotiation ever takes
 * place.
 */
#pragma once
// A peer connection that does nothing and a data channel the fuzz target feeds raw payloads
// into, as the engine hands them over.

#include <QByteArray>

#include <memory>

#include "platform/peer_connection.h"

namespace tavrello::fuzz {

class RawChannel final : public DataChannel {
 public:
  QString label() const override { return QStringLiteral("chat"); }
  DataChannelState state() const override { return DataChannelState::Open; }
  void setHandlers(Handlers handlers) override { _handlers = std::move(handlers); }
  bool sendText(const QString&) override { return true; }
  void close() override {}
  // Does nothing until setHandlers has given an onMessage handler, so payloads delivered before
  // the session attaches are dropped.
  void deliver(const QByteArray& bytes, bool binary) {
    if (_handlers.onMessage) _handlers.onMessage(bytes, binary);
  }

 private:
  Handlers _handlers;
};

class IdleConnection final : public PeerConnection {
 public:
  explicit IdleConnection(Handlers handlers) : handlers(std::move(handlers)) {}
  void createOffer(DescriptionCallback done) override { done({}, QStringLiteral("not here")); }
  void createAnswer(DescriptionCallback done) override { done({}, QStringLiteral("not here")); }
  void setLocalDescription(const SessionDescription&, DoneCallback done) override { done({}); }
  void setRemoteDescription(const SessionDescription&, DoneCallback done) override { done({}); }
  void addIceCandidate(const IceCandidate&, DoneCallback done) override { done({}); }
  std::shared_ptr<DataChannel> createDataChannel(const QString&, const DataChannelOptions&) override {
    return std::make_shared<RawChannel>();
  }
  void close() override {}
  Handlers handlers;
};

class IdleFactory final : public PeerConnectionFactory {
 public:
  std::unique_ptr<PeerConnection> create(const PeerConnectionConfig&, PeerConnection::Handlers handlers) override {
    auto connection = std::make_unique<IdleConnection>(std::move(handlers));
    // last does not own the connection; each create overwrites it, and it must not be used after
    // the session drops that connection.
    last = connection.get();
    return connection;
  }
  IdleConnection* last = nullptr;
};

}  // namespace tavrello::fuzz

#pragma once

#include "core/services/signaling_messages.h"

#include <QString>

#include <functional>
#include <optional>

namespace tavrello {

class WebSocketService;

// What call control needs of the signaling connection. The application's is the WebSocket
// service; tests script their own server behind it.
class CallSignaling {
 public:
  using Message = signaling::Message;
  using Handler = std::function<void(const Message&)>;
  // The pending call of an earlier start, handed over once "accept-call" goes out for it:
  // (call identifier, caller, caller avatar as stored).
  using PendingCallHook = std::function<void(QString, QString, std::optional<QString>)>;

  virtual ~CallSignaling() = default;

  virtual int addHandler(const QString& type, Handler handler) = 0;
  virtual void removeHandler(const QString& type, int id) = 0;
  virtual void send(Message message) = 0;
  virtual bool isConnected() const = 0;
  // Reconnects at once (not awaited).
  virtual void reconnect() = 0;
  // Empty removes it.
  virtual void setPendingCallHook(PendingCallHook hook) = 0;
};

// The WebSocket service as call control sees it.
class WebSocketCallSignaling final : public CallSignaling {
 public:
  explicit WebSocketCallSignaling(WebSocketService& service) : _service(service) {}

  int addHandler(const QString& type, Handler handler) override;
  void removeHandler(const QString& type, int id) override;
  void send(Message message) override;
  bool isConnected() const override;
  void reconnect() override;
  void setPendingCallHook(PendingCallHook hook) override;

 private:
  WebSocketService& _service;
};

}  // namespace tavrello

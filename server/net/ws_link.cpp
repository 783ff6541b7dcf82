#include "net/ws_link.h"

#include "core/metrics.h"
#include "core/runtime.h"
#include "net/ws_protocol.h"

namespace tavrello::server::net {

namespace asio = boost::asio;

WsLink::WsLink(NetContext& ctx, std::string address, AddressSlots::Slot slot)
    : Link(ctx.nextLinkId++, std::move(address)), ctx_(ctx), slot_(std::move(slot)) {}

WsLink::~WsLink() {
  if (counted_ && ctx_.metrics) ctx_.metrics->connections.sub();
}

void WsLink::send(std::string text) {
  asio::dispatch(executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
    self->onSend(std::move(text));
  });
}

void WsLink::close() {
  asio::dispatch(executor(), [self = shared_from_this()] { self->onClose(); });
}

bool WsLink::accepted() {
  if (ctx_.metrics) {
    counted_ = true;
    ctx_.metrics->connections.add();
    ctx_.metrics->connectionsAccepted.inc();
  }
  if (ctx_.draining) {
    onClose();
    return false;
  }
  asio::dispatch(ctx_.core, [self = shared_from_this()] {
    // A drain that began on the hub's thread after the check above has already closed every
    // connection it knew of: this one would stay open through it.
    if (self->ctx_.draining) return self->close();
    self->ctx_.hub.opened(self);
  });
  return true;
}

void WsLink::received(std::string text) {
  asio::dispatch(ctx_.core, [self = shared_from_this(), text = std::move(text)] { self->ctx_.hub.received(*self, text); });
}

void WsLink::ended() {
  if (ended_) return;
  ended_ = true;
  // Posted, never run inline: this may be reached from inside the hub (a send that overflows
  // the queue), which must not see the connection vanish under its feet.
  asio::post(ctx_.core, [self = shared_from_this()] { self->ctx_.hub.closed(*self); });
}

bool WsLink::admit(std::size_t bytes) {
  queuedBytes_ += bytes;
  if (queuedBytes_ <= ctx_.maxQueuedBytes) return true;
  // A peer that does not read its messages must not hold the server's memory.
  ctx_.log.line("signaling: dropping a connection that does not read (" + address() + ")");
  return false;
}

std::uint16_t WsLink::closeCode() const { return ctx_.draining ? ws::kServiceRestart : ws::kNormal; }

}  // namespace tavrello::server::net

#pragma once
// What every WebSocket connection shares, whatever carries its frames: the hub's side of it
// (Link), the counters, the drain's close code, and the order in which the hub hears of it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/context.h"
#include "signaling/hub.h"

namespace tavrello::server::net {

class WsLink : public Link, public std::enable_shared_from_this<WsLink> {
 public:
  // Called on the hub's thread; the connection is only touched on its own.
  void send(std::string text) final;
  void close() final;

 protected:
  WsLink(NetContext& ctx, std::string address, AddressSlots::Slot slot);
  ~WsLink() override;

  virtual boost::asio::any_io_executor executor() = 0;
  // On the connection's own thread.
  virtual void onSend(std::string text) = 0;
  virtual void onClose() = 0;

  // The handshake is done: counted, and announced to the hub unless a drain began (then the
  // connection is closed at once and false returned).
  bool accepted();
  // Hub work runs on its own thread, in the order this connection produced it.
  void received(std::string text);
  // The connection can say no more; the hub forgets it. Once only.
  void ended();
  // Counts an outgoing message against the queue limit; false (and logged) once over it.
  bool admit(std::size_t bytes);
  // The close code: a drain tells clients to come back (to this node restarted, or another one).
  std::uint16_t closeCode() const;

  NetContext& ctx_;
  std::size_t queuedBytes_ = 0;

 private:
  AddressSlots::Slot slot_;
  bool counted_ = false;
  bool ended_ = false;
};

// Starts the connection of an upgrade request on a plain socket. `leftover` is what was read
// past the request; `response` the HTTP answer already decided (see ws::upgradeResponse).
void startPlainWebSocket(boost::asio::ip::tcp::socket socket, NetContext& ctx, std::string address,
                         AddressSlots::Slot slot, std::string response, bool accepted, std::string leftover);

}  // namespace tavrello::server::net

/*
 * Starts an unencrypted HTTP session on a plain TCP stream, handing it the connection's address
 * slot.
 */
#include "net/sessions.hpp"

namespace tavrello::server {

void startPlainSession(boost::asio::ip::tcp::socket socket, NetContext& ctx, AddressSlots::Slot slot) {
  std::make_shared<net::HttpSession<net::beast::tcp_stream>>(ctx, std::move(slot), std::move(socket))->run();
}

}  // namespace tavrello::server

/*
 * Starts an HTTP session for an accepted TCP socket over a TLS stream, handing it the shared
 * context, the address slot and the TLS context.
 */
#include "net/sessions.hpp"

namespace tavrello::server {

void startTlsSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, NetContext& ctx,
                     AddressSlots::Slot slot) {
  using Stream = net::beast::ssl_stream<net::beast::tcp_stream>;
  std::make_shared<net::HttpSession<Stream>>(ctx, std::move(slot), std::move(socket), tls)->run();
}

}  // namespace tavrello::server

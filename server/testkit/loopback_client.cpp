/*
 * Blocking loopback clients built on Boost.Beast, each owning its own io_context that is run only
 * in bounded slices, so a test thread never waits past its timeout. httpRequest opens a fresh
 * connection per call, sends one request with keep-alive off, and fills an HttpResult only when a
 * whole response arrives; otherwise the status stays 0. WsClient keeps socket, buffer and flags in
 * Impl: the constructor connects and handshakes, and send and receive each drive the same
 * io_context until their own operation ends. A read started by receive stays pending across calls,
 * and the gone flag, set by any failed read or write or by close, makes later calls return at
 * once.
 */
#include "testkit/loopback_client.h"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tavrello::server::testkit {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Parses without exceptions, so a body that is not JSON gives a discarded value that callers test
// with is_discarded().
nlohmann::json HttpResult::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string HttpResult::header(const std::string& name) const {
  for (auto& [k, v] : headers) {
    // Field names compare case-insensitively, as HTTP requires; the first match wins and a missing
    // header gives an empty string.
    if (beast::iequals(k, name)) return v;
  }
  return {};
}

// The stream's single expiry bounds connect, write and read together; every field of the result
// stays at its default unless the read completes.
HttpResult httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body, const std::string& bearer, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  HttpResult result;
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  // A POST gets a JSON content type even with an empty body.
  if (!body.empty() || method == "POST") req.set(http::field::content_type, "application/json");
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  req.body() = body;
  // Sets Content-Length from the body.
  req.prepare_payload();
  req.keep_alive(false);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  stream.expires_after(timeout);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    // A failed or timed-out connect leaves status 0.
    if (ec) return;
    // Read while writing: a server may answer (413) before the whole body is sent.
    http::async_write(stream, req, [](beast::error_code, std::size_t) {});
    http::async_read(stream, buffer, res, [&](beast::error_code rec, std::size_t) {
      if (rec) return;
      result.status = res.result_int();
      result.contentType = std::string(res[http::field::content_type]);
      result.body = res.body();
      for (auto& f : res) result.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      beast::error_code ignored;
      // Closing ends the write if it is still pending, so the context runs out of work and run_for
      // returns early.
      stream.socket().close(ignored);
    });
  });
  // The extra 100ms lets the stream's own expiry fire and cancel the operations before the context
  // is stopped.
  ioc.run_for(timeout + 100ms);
  return result;
}

// reading: an async_read is outstanding; readDone: a frame waits in lastText for receive to return
// it; gone: the connection failed or was closed.
struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  bool reading = false;
  bool readDone = false;
  bool gone = false;
  std::string lastText;
};

WsClient::WsClient(std::uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  // Starts as timed_out, so when no handler finishes within run_for the constructor still throws.
  beast::error_code result = asio::error::timed_out;
  beast::get_lowest_layer(m.ws).expires_after(timeout);
  beast::get_lowest_layer(m.ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) {
          result = ec;
          return;
        }
        // From here Beast's suggested client timeouts replace the TCP expiry, and messages up to 8
        // MiB are accepted.
        beast::get_lowest_layer(m.ws).expires_never();
        m.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        m.ws.read_message_max(8 * 1024 * 1024);
        m.ws.async_handshake("127.0.0.1", "/", [&](beast::error_code hec) { result = hec; });
      });
  m.ioc.run_for(timeout + 100ms);
  if (result) throw std::runtime_error("websocket connect failed: " + result.message());
}

WsClient::~WsClient() = default;

void WsClient::send(const std::string& text) {
  auto& m = *impl_;
  if (m.gone) return;
  m.ws.text(true);
  bool done = false;
  m.ws.async_write(asio::buffer(text), [&](beast::error_code ec, std::size_t) {
    if (ec) m.gone = true;
    done = true;
  });
  // Drive the write to completion; a pending read may complete meanwhile and is kept.
  m.ioc.restart();
  // restart is needed because run_for leaves the context stopped once it ran out of work; the loop
  // waits at most 500 × 10ms = 5s.
  for (int i = 0; i < 500 && !done; ++i) m.ioc.run_for(10ms);
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
  auto& m = *impl_;
  // At most one read is outstanding; one left pending by an earlier timed-out call is reused
  // instead of starting another.
  if (!m.readDone && !m.reading && !m.gone) {
    m.reading = true;
    m.ws.async_read(m.buffer, [&m](beast::error_code ec, std::size_t) {
      m.reading = false;
      if (ec) {
        m.gone = true;
        return;
      }
      m.lastText = beast::buffers_to_string(m.buffer.data());
      m.buffer.consume(m.buffer.size());
      m.readDone = true;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  m.ioc.restart();
  while (!m.readDone && !m.gone && std::chrono::steady_clock::now() < deadline) {
    // Each slice is at most 10ms, or the time left plus 1ms, so with 3ms left the context still
    // runs for 4ms.
    m.ioc.run_for(std::min<std::chrono::milliseconds>(
        10ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()) + 1ms));
    m.ioc.restart();
  }
  if (!m.readDone) return std::nullopt;
  // Clearing readDone lets the next call start a fresh read.
  m.readDone = false;
  return std::move(m.lastText);
}

std::optional<nlohmann::json> WsClient::receiveJson(std::chrono::milliseconds timeout) {
  auto text = receive(timeout);
  if (!text) return std::nullopt;
  return nlohmann::json::parse(*text, nullptr, false);
}

std::optional<nlohmann::json> WsClient::waitFor(const std::string& type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each receive gets only the time left; a receive that times out ends the wait, and at most 1000
  // messages are skipped.
  for (int i = 0; i < 1000; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto msg = receiveJson(left);
    if (!msg) return std::nullopt;
    if (msg->is_object() && msg->value("type", "") == type) return msg;
  }
  return std::nullopt;
}

bool WsClient::closed() const { return impl_->gone; }

int WsClient::closeCode() const { return static_cast<int>(impl_->ws.reason().code); }

void WsClient::close() {
  auto& m = *impl_;
  if (m.gone) return;
  // gone is set when the close handshake completes or fails; up to 500ms are allowed for the
  // server's reply.
  m.ws.async_close(websocket::close_code::normal, [&m](beast::error_code) { m.gone = true; });
  m.ioc.restart();
  m.ioc.run_for(500ms);
}

}  // namespace tavrello::server::testkit

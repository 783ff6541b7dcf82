#pragma once
// HTTP sessions over any Beast stream, and Beast's WebSocket session for TLS (plain WebSockets
// are framed in ws_plain.cpp); included by plain.cpp and tls.cpp only, so Beast is compiled in as
// few translation units as possible.

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/metrics.h"
#include "core/runtime.h"
#include "core/work_pool.h"
#include "http/api.h"
#include "http/message.h"
#include "http/ops.h"
#include "http/pages.h"
#include "net/context.h"
#include "net/ws_link.h"
#include "net/ws_protocol.h"
#include "signaling/hub.h"

namespace tavrello::server::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

inline std::string remoteOf(const beast::tcp_stream& s) {
  boost::system::error_code ec;
  auto ep = s.socket().remote_endpoint(ec);
  return ec ? std::string("?") : ep.address().to_string();
}

// Beast's WebSocket stream, for TLS connections (plain ones are framed in ws_plain.cpp).
template <class Stream>
class WsSession final : public WsLink {
 public:
  WsSession(Stream&& stream, NetContext& ctx, std::string address, AddressSlots::Slot slot)
      : WsLink(ctx, std::move(address), std::move(slot)), ws_(std::move(stream)) {}

  void run(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout opt{};
    // Also bounds the closing handshake.
    opt.handshake_timeout = std::chrono::seconds(10);
    // No idle timer per connection: the hub closes silent connections on its own clock, and
    // a close that a stuck write holds up has its own backstop (onClose).
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
    ws_.read_message_max(ctx_.maxFrameBytes);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tavrello-server"); }));
    ws_.async_accept(req, [self = self()](beast::error_code ec) {
      if (ec || !self->accepted()) return;
      self->doRead();
    });
  }

 private:
  std::shared_ptr<WsSession> self() { return std::static_pointer_cast<WsSession>(shared_from_this()); }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  void onSend(std::string text) override {
    if (closing_) return;
    if (!admit(text.size())) {
      closing_ = true;
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    queue_.push_back(std::move(text));
    if (!writing_) doWrite();
  }

  void onClose() override {
    if (closing_) return;
    closing_ = true;
    if (!writing_) return doClose();
    // A peer that stopped reading holds the write, and so the close, forever: cut it off.
    closeTimer_ = std::make_unique<asio::steady_timer>(ws_.get_executor());
    closeTimer_->expires_after(ctx_.idleTimeout);
    closeTimer_->async_wait([self = self()](beast::error_code ec) {
      if (ec || !self->writing_) return;
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  void doRead() {
    ws_.async_read(buffer_, [self = self()](beast::error_code ec, std::size_t) {
      if (ec) return self->ended();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // An idle connection keeps no read buffer: most of them sit between heartbeats.
      self->buffer_.clear();
      self->buffer_.shrink_to_fit();
      self->received(std::move(text));
      self->doRead();
    });
  }

  void doWrite() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_[head_]), [self = self()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return;  // the pending read reports the loss
      self->queuedBytes_ -= self->queue_[self->head_].size();
      if (++self->head_ < self->queue_.size()) return self->doWrite();
      // Drained: give the memory back rather than keep a queue per idle connection.
      std::vector<std::string>().swap(self->queue_);
      self->head_ = 0;
      if (self->closing_) self->doClose();
    });
  }

  void doClose() {
    ws_.async_close(websocket::close_reason(closeCode()), [self = self()](beast::error_code) {});
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  // Outgoing messages; those before head_ are written. Empty (no allocation) when idle.
  std::vector<std::string> queue_;
  std::size_t head_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  std::unique_ptr<asio::steady_timer> closeTimer_;  // only once closing
};

// Why a request's framing cannot be trusted, as (status, text); nullopt when it can. The body
// must end where both ends agree it ends, or what follows it is read as another request:
// Transfer-Encoding is honoured only with chunked as its final (and only) coding, never beside
// Content-Length or on HTTP/1.0; and an HTTP/1.1 request names exactly one Host.
template <class Fields>
std::optional<std::pair<int, const char*>> framingFault(const http::request_header<Fields>& req) {
  std::size_t hosts = 0;
  std::vector<std::string> codings;
  for (const auto& field : req) {
    if (field.name() == http::field::host) ++hosts;
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list = field.value();
    while (true) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      if (auto semi = item.find(';'); semi != std::string_view::npos) item = item.substr(0, semi);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) {
        std::string lower(item);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        codings.push_back(std::move(lower));
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return std::pair{400, "Bad request"};
  if (req.count(http::field::transfer_encoding) == 0) return std::nullopt;
  if (req.version() < 11 || req.count(http::field::content_length) > 0 || codings.empty() ||
      codings.back() != "chunked") {
    return std::pair{400, "Bad request"};
  }
  if (codings.size() > 1) {
    // A coding this server does not decode, or chunked twice.
    const bool unknown = std::any_of(codings.begin(), codings.end() - 1, [](const std::string& c) { return c != "chunked"; });
    return unknown ? std::pair{501, "Transfer coding not supported"} : std::pair{400, "Bad request"};
  }
  return std::nullopt;
}

template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  template <class... Args>
  explicit HttpSession(NetContext& ctx, AddressSlots::Slot slot, Args&&... args)
      : stream_(std::forward<Args>(args)...), ctx_(ctx), slot_(std::move(slot)) {
    peer_ = address_ = remoteOf(beast::get_lowest_layer(stream_));
  }
  ~HttpSession() { finishRequest(); }

  void run() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(15));
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->doRead();
      });
    } else {
      doRead();
    }
  }

 private:
  void doRead() {
    parser_.emplace();
    parser_->body_limit(ctx_.maxBodyBytes);
    parser_->header_limit(16 * 1024);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec,
                                                                                           std::size_t) {
      if (ec) return self->onRead(ec);
      // From its header on, a request is in flight: a drain waits for its body and answers it.
      if (!self->countedRequest_) ++self->ctx_.inFlight;
      self->countedRequest_ = true;
      // Refused before its body is read: that body's end is what cannot be trusted.
      if (auto fault = framingFault(self->parser_->get())) return self->sendError(fault->first, fault->second);
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       [self](beast::error_code rec, std::size_t) { self->onRead(rec); });
    });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return doShutdown();
    if (ec == http::error::body_limit) return sendError(413, "Request body too large");
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      return;
    }
    if (ec) return sendError(400, "Bad request");

    auto& req = parser_->get();
    // Behind our own reverse proxy every peer is the proxy: the client is who it says it is,
    // and only that address is believed.
    if (!ctx_.trustedProxy.empty() && peer_ == ctx_.trustedProxy) {
      boost::system::error_code bad;
      auto real = asio::ip::make_address(std::string(req["X-Real-IP"]), bad);
      address_ = bad ? peer_ : real.to_string();
    }
    if (websocket::is_upgrade(req)) {
      if (req.target() != "/") return sendError(404, "Not found");
      // Behind the proxy, the client it names takes the place the proxy's connection did not.
      if (address_ != peer_ && ctx_.slots) {
        auto slot = ctx_.slots->take(address_);
        if (!slot) return refuseCrowd();
        slot_ = std::move(*slot);
      }
      if constexpr (kIsTls<Stream>) {
        std::make_shared<WsSession<Stream>>(std::move(stream_), ctx_, address_, std::move(slot_))
            ->run(parser_->release());
      } else {
        ws::UpgradeRequest up;
        up.httpVersion = req.version();
        up.hasHost = req.count(http::field::host) > 0;
        if (auto it = req.find(http::field::sec_websocket_key); it != req.end()) up.key = it->value();
        if (auto it = req.find(http::field::sec_websocket_version); it != req.end()) up.version = it->value();
        bool accepted = false;
        std::string response = ws::upgradeResponse(up, accepted);
        std::string leftover = beast::buffers_to_string(buffer_.data());
        startPlainWebSocket(stream_.release_socket(), ctx_, address_, std::move(slot_), std::move(response),
                            accepted, std::move(leftover));
      }
      return;
    }
    HttpRequest in;
    in.method = std::string(req.method_string());
    std::string target(req.target());
    auto q = target.find('?');
    in.path = target.substr(0, q);
    if (q != std::string::npos) in.query = target.substr(q + 1);
    in.authorization = std::string(req[http::field::authorization]);
    in.body = std::move(req.body());
    in.remoteAddress = address_;

    // Probes that need nothing but this process answer here. Everything else may wait on the
    // store or decode a picture: it runs on the work pool, and the answer is written back on
    // this connection's own thread.
    const bool quick = in.path == "/healthz" || in.path == "/metrics";
    auto job = [self = this->shared_from_this(), in = std::move(in), keepAlive = req.keep_alive(),
                version = req.version()]() mutable {
      const auto started = std::chrono::steady_clock::now();
      HttpResponse out = self->handle(in);
      if (out.later) {
        // The answer is made after the store work queued before it under its key (a user's
        // history entries), on the pool's queue for that key.
        auto finish = [self, in = std::move(in), keepAlive, version, started, later = std::move(out.later)]() mutable {
          self->answer(std::move(in), self->runLater(later), keepAlive, version, started);
        };
        if (!self->ctx_.work) return finish();
        return self->ctx_.work->run(out.laterKey, std::move(finish));
      }
      self->answer(std::move(in), std::move(out), keepAlive, version, started);
    };
    if (quick || !ctx_.work) return job();
    ctx_.work->run(ctx_.work->freshKey(), std::move(job));
  }

  // Counts the answer and writes it on this connection's own thread.
  void answer(HttpRequest in, HttpResponse out, bool keepAlive, unsigned version,
              std::chrono::steady_clock::time_point started) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    if (ctx_.metrics) {
      ctx_.metrics->httpRequests.inc();
      if (out.status >= 500) ctx_.metrics->httpErrors.inc();
    }
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this(), in = std::move(in), out = std::move(out),
                                            keepAlive, version, micros]() mutable {
      self->ctx_.log.event("http", {{"remote", self->address_},
                                    {"method", in.method},
                                    {"path", in.path.substr(0, 80)},
                                    {"status", std::to_string(out.status)},
                                    {"ms", std::to_string(micros / 1000) + "." + std::to_string(micros / 100 % 10)}});
      self->write(std::move(out), keepAlive && !self->ctx_.draining, version);
    });
  }

  HttpResponse runLater(const std::function<HttpResponse()>& later) {
    try {
      return later();
    } catch (const std::exception& e) {
      ctx_.log.event("http.error", {{"path", "(after queued work)"}, {"error", e.what()}});
      return jsonReply(500, "Server error");
    }
  }

  // The client's address holds as many connections as it may: told so, and closed.
  void refuseCrowd() {
    if (ctx_.metrics) ctx_.metrics->connectionsRefused.inc();
    sendError(429, "Too many connections from this address");
  }

  HttpResponse handle(const HttpRequest& in) {
    try {
      if (auto ops = ctx_.ops ? ctx_.ops->handle(in) : std::nullopt) return std::move(*ops);
      if (in.path.rfind("/api/", 0) == 0) return ctx_.api.handle(in, in.path.substr(4));
      if (in.method == "GET") return ctx_.pages.handle(in);
      return jsonReply(405, "Method not allowed");
    } catch (const std::exception& e) {
      ctx_.log.event("http.error", {{"path", in.path.substr(0, 80)}, {"error", e.what()}});
      return jsonReply(500, "Server error");
    }
  }

  void sendError(int status, std::string_view message) {
    ctx_.log.event("http.refused", {{"remote", address_}, {"status", std::to_string(status)}});
    if (ctx_.metrics) ctx_.metrics->httpRequests.inc();
    drainAfterWrite_ = true;
    write(jsonReply(status, message), false, 11);
  }

  void write(HttpResponse out, bool keepAlive, unsigned version) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(out.status), version);
    res->set(http::field::server, "tavrello-server");
    res->set(http::field::content_type, out.contentType);
    res->set("X-Content-Type-Options", "nosniff");
    for (auto& [k, v] : out.headers) res->set(k, v);
    res->body() = std::move(out.body);
    res->keep_alive(keepAlive);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->finishRequest();
      if (ec) return;
      if (!res->keep_alive()) return self->doShutdown();
      self->doRead();
    });
  }

  void finishRequest() {
    if (countedRequest_) --ctx_.inFlight;
    countedRequest_ = false;
  }

  void doShutdown() {
    if (drainAfterWrite_) return drain();
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  // After refusing a request whose body was not read, read and discard what the client still
  // sends for a moment: closing at once would reset the connection before it reads our answer.
  void drain() {
    drainAfterWrite_ = false;
    if constexpr (kIsTls<Stream>) {
      doShutdown();
    } else {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream_.expires_after(std::chrono::seconds(2));
      drainSome();
    }
  }

  void drainSome() {
    if constexpr (!kIsTls<Stream>) {
      if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
      stream_.async_read_some(asio::buffer(*scratch_), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
        self->drained_ += n;
        if (!ec && self->drained_ < 16 * 1024 * 1024) self->drainSome();
      });
    }
  }

  Stream stream_;
  NetContext& ctx_;
  AddressSlots::Slot slot_;
  bool countedRequest_ = false;
  bool drainAfterWrite_ = false;
  std::size_t drained_ = 0;
  std::unique_ptr<std::array<char, 16 * 1024>> scratch_;  // only for draining a refused request
  std::string peer_;     // the TCP peer
  std::string address_;  // the client: the peer, or what a trusted proxy says
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace tavrello::server::net

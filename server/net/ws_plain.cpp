// WebSocket connections on plain sockets, framed here rather than by a stream object: an idle
// connection holds its socket, a wait for readability and a few words of state, nothing more.

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <typeinfo>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/runtime.h"
#include "net/ws_link.h"
#include "net/ws_protocol.h"

namespace tavrello::server::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kScratchBytes = 64 * 1024;
// Full reads in a row before other connections on the thread get their turn.
constexpr int kReadsPerTurn = 4;
// Frames handed to one sendmsg.
constexpr std::size_t kFramesPerWrite = 32;
// How long the peer has to answer our close frame.
constexpr auto kCloseHandshake = std::chrono::seconds(10);
// Marks the handshake's HTTP answer in the queue: written as is, without a frame header.
constexpr std::uint8_t kRawBytes = 0xFF;

// Bound to its io_context's own executor type: smaller than a type-erased one, and so is every
// wait it starts.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// Reads land here and are parsed at once, so one buffer per thread serves all its connections.
char* scratch() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique<char[]>(kScratchBytes);
  return buffer.get();
}

class PlainWsSession final : public WsLink {
 public:
  PlainWsSession(Socket socket, NetContext& ctx, std::string address, AddressSlots::Slot slot)
      : WsLink(ctx, std::move(address), std::move(slot)), socket_(std::move(socket)) {}

  void run(std::string response, bool accepted, std::string leftover) {
    queuedBytes_ += response.size();
    queue(std::move(response), kRawBytes);
    if (!accepted) {
      // The refusal is written, then the connection goes; nothing was counted or announced.
      closing_ = closeQueued_ = peerClosed_ = true;
      armTimer(ctx_.idleTimeout);
      flush();
      return;
    }
    this->accepted();
    // A client may send its first frames right behind the request.
    if (!leftover.empty() && !parse(leftover)) return endRead();
    waitRead();
  }

 private:
  struct Out {
    std::string data;
    std::uint8_t opcode;
  };

  std::shared_ptr<PlainWsSession> self() { return std::static_pointer_cast<PlainWsSession>(shared_from_this()); }

  asio::any_io_executor executor() override { return socket_.get_executor(); }

  void onSend(std::string text) override {
    if (closing_) return;
    if (!admit(text.size())) return drop();
    queue(std::move(text), ws::kText);
    flush();
  }

  void onClose() override {
    if (closing_) return;
    closing_ = true;
    // A peer that stopped reading holds the close frame, and so the close, forever: cut it off.
    armTimer(ctx_.idleTimeout);
    sendClose(closeCode());
  }

  void drop() {
    closing_ = true;
    cut();
  }

  void queue(std::string data, std::uint8_t opcode) { queue_.push_back(Out{std::move(data), opcode}); }

  // Our close frame goes after what is already queued; nothing is queued behind it.
  void sendClose(std::uint16_t code) {
    closeQueued_ = true;
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    queuedBytes_ += payload.size();
    queue(std::move(payload), ws::kClose);
    flush();
  }

  // --- reading -------------------------------------------------------------

  void waitRead() {
    socket_.async_wait(Socket::wait_read, [self = self()](boost::system::error_code ec) { self->onReadable(ec); });
  }

  void onReadable(boost::system::error_code ec) {
    if (ec || !socket_.is_open()) return endRead();
    char* buf = scratch();
    for (int round = 0; round < kReadsPerTurn; ++round) {
      ssize_t n = ::recv(socket_.native_handle(), buf, kScratchBytes, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitRead();
      if (n <= 0) {
        cut();  // gone, or reset
        return endRead();
      }
      if (!parse(std::string_view(buf, static_cast<std::size_t>(n))) || !socket_.is_open()) return endRead();
      // A short read emptied the socket; new bytes will wake the wait.
      if (static_cast<std::size_t>(n) < kScratchBytes) return waitRead();
    }
    // More is waiting: come back after the others on this thread had their turn. The socket is
    // edge-triggered, so waiting for readability here could wait forever.
    asio::post(socket_.get_executor(), [self = self()] { self->onReadable({}); });
  }

  // False once the reading is over: a close frame came, or the peer broke the protocol.
  bool parse(std::string_view bytes) {
    const std::uint16_t failure =
        parser_.feed(bytes, ctx_.maxFrameBytes, [this](ws::FrameParser::Kind kind, std::string&& payload) {
          return onFrame(kind, std::move(payload));
        });
    if (failure != 0) {
      fail(failure);
      return false;
    }
    return !peerClosed_;
  }

  bool onFrame(ws::FrameParser::Kind kind, std::string&& payload) {
    using Kind = ws::FrameParser::Kind;
    switch (kind) {
      case Kind::Text:
      case Kind::Binary:
        // Binary frames reach the hub like text: it answers what is not a JSON message.
        received(std::move(payload));
        return true;
      case Kind::Ping:
        if (!closeQueued_) {
          if (!admit(payload.size())) {
            drop();
            return false;
          }
          queue(std::move(payload), ws::kPong);
          flush();
        }
        return true;
      case Kind::Pong:
        return true;
      case Kind::Close:
        peerClosed_ = true;
        if (closeSent_) {
          finish();  // our close answered: done
        } else if (!closeQueued_) {
          closing_ = true;
          dropUnstarted();
          armTimer(ctx_.idleTimeout);
          std::uint16_t code = payload.size() >= 2 ? static_cast<std::uint16_t>(
                                                         (static_cast<std::uint8_t>(payload[0]) << 8) |
                                                         static_cast<std::uint8_t>(payload[1]))
                                                   : 0;
          // Echo the peer's code; a close without one is answered with none.
          if (code != 0) {
            sendClose(code);
          } else {
            closeQueued_ = true;
            queue(std::string(), ws::kClose);
            flush();
          }
        }
        return false;
    }
    return true;
  }

  // The peer broke the protocol: tell it why, then go.
  void fail(std::uint16_t code) {
    peerClosed_ = true;  // nothing more is read: close as soon as our frame is out
    if (closeQueued_) {
      if (closeSent_) finish();
      return;
    }
    closing_ = true;
    dropUnstarted();
    armTimer(ctx_.idleTimeout);
    sendClose(code);
  }

  void endRead() { ended(); }

  // Messages not yet begun are not worth writing to a connection that is going away.
  void dropUnstarted() {
    const std::size_t keep = head_ + (offset_ > 0 ? 1 : 0);
    for (std::size_t i = keep; i < queue_.size(); ++i) queuedBytes_ -= std::min(queuedBytes_, queue_[i].data.size());
    if (keep < queue_.size()) queue_.resize(keep);
  }

  // --- writing -------------------------------------------------------------

  static std::size_t frameBytes(const Out& o) {
    if (o.opcode == kRawBytes) return o.data.size();
    std::uint8_t header[ws::kMaxHeaderBytes];
    return ws::writeHeader(header, o.opcode, o.data.size()) + o.data.size();
  }

  // Writes as much of the queue as the socket takes now, then waits for room for the rest.
  void flush() {
    if (writing_) return;
    while (head_ < queue_.size()) {
      if (!socket_.is_open()) return;
      std::array<std::uint8_t, kFramesPerWrite * ws::kMaxHeaderBytes> headers;
      std::array<iovec, 2 * kFramesPerWrite> iov;
      std::size_t count = 0;
      std::size_t skip = offset_;
      for (std::size_t i = head_, k = 0; i < queue_.size() && k < kFramesPerWrite; ++i, ++k) {
        Out& o = queue_[i];
        std::size_t h = 0;
        std::uint8_t* header = headers.data() + k * ws::kMaxHeaderBytes;
        if (o.opcode != kRawBytes) h = ws::writeHeader(header, o.opcode, o.data.size());
        auto add = [&](void* base, std::size_t len) {
          if (skip >= len) {
            skip -= len;
            return;
          }
          iov[count].iov_base = static_cast<char*>(base) + skip;
          iov[count].iov_len = len - skip;
          skip = 0;
          ++count;
        };
        if (h) add(header, h);
        if (!o.data.empty()) add(o.data.data(), o.data.size());
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      if (count == 0) break;  // cannot happen: a frame is never empty
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitWrite();
      if (n < 0) return cut();  // the read side reports the loss
      advance(static_cast<std::size_t>(n));
    }
    // Drained: give the memory back rather than keep a queue per idle connection.
    std::vector<Out>().swap(queue_);
    head_ = offset_ = 0;
    queuedBytes_ = 0;
    if (closeQueued_ && !closeSent_) {
      closeSent_ = true;
      // The close handshake is complete (or the refusal of one is out).
      if (peerClosed_) return finish();
      armTimer(kCloseHandshake);
    }
  }

  void advance(std::size_t n) {
    offset_ += n;
    while (head_ < queue_.size()) {
      const std::size_t size = frameBytes(queue_[head_]);
      if (offset_ < size) break;
      offset_ -= size;
      queuedBytes_ -= std::min(queuedBytes_, queue_[head_].data.size());
      std::string().swap(queue_[head_].data);
      ++head_;
    }
  }

  void waitWrite() {
    writing_ = true;
    socket_.async_wait(Socket::wait_write, [self = self()](boost::system::error_code ec) {
      self->writing_ = false;
      if (!ec) self->flush();
    });
  }

  // --- closing -------------------------------------------------------------

  void armTimer(std::chrono::steady_clock::duration after) {
    if (!socket_.is_open()) return;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    timer_->expires_after(after);
    timer_->async_wait([self = self()](boost::system::error_code ec) {
      if (!ec) self->cut();
    });
  }

  // Both close frames are out (or the peer broke the protocol): our side ends now, and what the
  // peer still sends is read and dropped until it closes too, so the close frame is not lost to
  // a reset.
  void finish() {
    if (finishing_ || !socket_.is_open()) return;
    finishing_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    armTimer(kCloseHandshake);
    // Later, not here: this may run while the thread's read buffer is being parsed.
    asio::post(socket_.get_executor(), [self = self()] { self->discard({}); });
  }

  void discard(boost::system::error_code ec) {
    if (ec || !socket_.is_open()) return;
    char* buf = scratch();
    for (int round = 0; round < kReadsPerTurn; ++round) {
      ssize_t n = ::recv(socket_.native_handle(), buf, kScratchBytes, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(Socket::wait_read, [self = self()](boost::system::error_code e) { self->discard(e); });
        return;
      }
      if (n <= 0) return cut();
    }
    asio::post(socket_.get_executor(), [self = self()] { self->discard({}); });
  }

  // Ends the connection now; pending waits finish with an error, and the read side tells the hub.
  void cut() {
    closing_ = true;
    if (timer_) timer_->cancel();
    if (!socket_.is_open()) return;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Socket socket_;
  ws::FrameParser parser_;
  // Outgoing frames; those before head_ are written, and offset_ bytes of queue_[head_].
  // Empty (no allocation) when idle.
  std::vector<Out> queue_;
  std::size_t head_ = 0;
  std::size_t offset_ = 0;
  std::unique_ptr<asio::steady_timer> timer_;  // only once closing
  bool writing_ = false;      // waiting for room in the socket
  bool closing_ = false;      // no more messages are taken
  bool closeQueued_ = false;  // our close frame (or a refusal) is queued
  bool closeSent_ = false;
  bool peerClosed_ = false;   // nothing more will be read
  bool finishing_ = false;
};

}  // namespace

void startPlainWebSocket(tcp::socket socket, NetContext& ctx, std::string address, AddressSlots::Slot slot,
                         std::string response, bool accepted, std::string leftover) {
  // The session takes the descriptor over on the same io_context. (target() does not check the
  // type in every Asio version, hence the check beside it.)
  const auto any = socket.get_executor();
  if (any.target_type() != typeid(asio::io_context::executor_type)) throw std::logic_error("connections run on an io_context");
  const asio::io_context::executor_type executor = *any.target<asio::io_context::executor_type>();
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;  // already gone: the socket closes here
  Socket own(executor);
  const auto fd = socket.release(ec);
  if (ec) return;
  own.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto session = std::make_shared<PlainWsSession>(std::move(own), ctx, std::move(address), std::move(slot));
  session->run(std::move(response), accepted, std::move(leftover));
}

}  // namespace tavrello::server::net

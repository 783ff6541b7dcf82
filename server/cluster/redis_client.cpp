/*
 * Connects to Redis through hiredis' asynchronous API, drives the socket from an Asio executor,
 * and parses the URLs that name the server. Impl owns the hiredis context. hiredis asks for read
 * or write readiness through the ev hooks, and armRead and armWrite turn each request into a
 * single async_wait whose completion calls back into hiredis. Lost connections, failed connects
 * and the cleanup hook all lead to detach and retryLater, which reconnect after 500 ms until stop.
 * Replies reach callers through onReply, or through onPublished for subscriptions.
 */
#include "cluster/redis_client.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <charconv>
#include <chrono>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tavrello::server {

namespace asio = boost::asio;

std::optional<RedisAddress> parseRedisUrl(std::string_view url) {
  RedisAddress a;
  if (url.rfind("unix://", 0) == 0) {
    a.unixPath = std::string(url.substr(7));
    if (a.unixPath.empty() || a.unixPath.front() != '/') return std::nullopt;
    return a;
  }
  if (url.rfind("redis://", 0) != 0) return std::nullopt;
  std::string_view rest = url.substr(8);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // A '@' would carry credentials and a '/' a database number, and RedisAddress can hold neither.
  if (rest.find('@') != std::string_view::npos || rest.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view host = rest;
  // A bracketed IPv6 literal contains colons itself, so its port can only follow the closing
  // bracket.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    rest = rest.substr(colon);
  } else {
    rest = {};
  }
  if (!rest.empty()) {
    std::string_view port = rest.substr(1);
    int value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The port must be all digits and within 1..65535, so ":0", ":70000", ":63x" and a bare ":"
    // are all refused.
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value < 1 || value > 65535) {
      return std::nullopt;
    }
    a.port = value;
  }
  if (host.empty()) return std::nullopt;
  a.host = std::string(host);
  return a;
}

namespace {

// Deep-copies a hiredis reply, recursing into arrays, so the result owns its strings and holds no
// pointers into hiredis' reply. Reply types not listed here keep Type::Nil.
RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

// Shared ownership lets every pending wait, timer and posted task keep Impl alive through
// shared_from_this, even after RedisClient is gone. ac->data and ac->ev.data hold a raw pointer to
// it for hiredis' C callbacks.
struct RedisClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, RedisAddress a, Logger& l, std::string n)
      : executor(std::move(ex)), address(std::move(a)), log(l), name(std::move(n)), retry(executor) {}

  asio::any_io_executor executor;
  RedisAddress address;
  Logger& log;
  std::string name;
  redisAsyncContext* ac = nullptr;
  std::optional<asio::posix::stream_descriptor> socket;
  // Bumped whenever the context goes, so waits armed for an old one do nothing.
  std::uint64_t generation = 0;
  // The want flags hold what hiredis last asked to watch. The Armed flags mean an async_wait is
  // outstanding, so at most one wait exists per direction.
  bool wantRead = false, wantWrite = false, readArmed = false, writeArmed = false;
  bool isConnected = false;
  // Starts true so nothing connects before start().
  bool stopped = true;
  asio::steady_timer retry;
  std::function<void()> connectedFn;
  MessageHandler messageFn;

  // Returns at once when stopped or when a context already exists, so a late retry timer cannot
  // open a second connection.
  void connect() {
    if (stopped || ac) return;
    ac = address.unixPath.empty() ? redisAsyncConnect(address.host.c_str(), address.port)
                                  : redisAsyncConnectUnix(address.unixPath.c_str());
    // A context that could not be created, or that reports an error immediately, is retried after
    // the usual delay.
    if (!ac || ac->err) {
      if (ac) redisAsyncFree(ac);
      ac = nullptr;
      return retryLater();
    }
    ac->data = this;
    ac->ev.data = this;
    // These hooks let hiredis steer the event loop. add* records the wish and arms a wait, while
    // del* only clears the wish, so the next completion sees it and does not re-arm.
    ac->ev.addRead = [](void* p) {
      auto* m = static_cast<Impl*>(p);
      m->wantRead = true;
      m->armRead();
    };
    ac->ev.delRead = [](void* p) { static_cast<Impl*>(p)->wantRead = false; };
    ac->ev.addWrite = [](void* p) {
      auto* m = static_cast<Impl*>(p);
      m->wantWrite = true;
      m->armWrite();
    };
    ac->ev.delWrite = [](void* p) { static_cast<Impl*>(p)->wantWrite = false; };
    ac->ev.cleanup = [](void* p) { static_cast<Impl*>(p)->detach(); };
    boost::system::error_code ec;
    // The descriptor is borrowed from hiredis: detach releases it instead of closing it.
    socket.emplace(executor);
    socket->assign(ac->c.fd, ec);
    // Every loss schedules a reconnect. By the time the timer fires, the cleanup hook has cleared
    // ac, so connect starts a fresh context.
    redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext* c, int) {
      auto* m = static_cast<Impl*>(c->data);
      m->isConnected = false;
      m->log.line("redis: " + m->name + " connection lost");
      m->retryLater();
    });
    // Setting the connect callback also starts watching for the connection to complete.
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
      auto* m = static_cast<Impl*>(c->data);
      if (status != REDIS_OK) {
        m->retryLater();
        return;
      }
      m->isConnected = true;
      m->log.line("redis: " + m->name + " connected to " + m->address.text());
      // Outside hiredis' own call stack: the handler may send commands.
      asio::post(m->executor, [self = m->shared_from_this(), gen = m->generation] {
        // The generation and connection checks skip the handler if the context was lost between
        // posting and running.
        if (gen == self->generation && self->isConnected && self->connectedFn) self->connectedFn();
      });
    });
  }

  // The context is being freed by hiredis.
  void detach() {
    // Bumping generation turns every outstanding wait into a no-op, so none of them reaches the
    // freed context.
    ac = nullptr;
    isConnected = false;
    ++generation;
    wantRead = wantWrite = readArmed = writeArmed = false;
    if (socket) {
      socket->release();  // hiredis closes the descriptor itself
      socket.reset();
    }
  }

  void retryLater() {
    if (stopped) return;
    // The delay is a fixed 500 ms. stop() cancels the timer, and the handler then sees an error
    // and does nothing.
    retry.expires_after(std::chrono::milliseconds(500));
    retry.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->connect();
    });
  }

  void armRead() {
    // Only one read wait exists at a time; an addRead that comes while a wait is pending is
    // absorbed by it.
    if (!socket || readArmed) return;
    readArmed = true;
    socket->async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this(), gen = generation](boost::system::error_code ec) {
                         // A wait armed for an earlier context must not touch the current one or
                         // its flags.
                         if (gen != self->generation) return;
                         self->readArmed = false;
                         if (ec || !self->ac) return;
                         // hiredis may disconnect and free the context inside this call, which
                         // bumps generation; that is why generation is checked again before
                         // re-arming.
                         if (self->wantRead) redisAsyncHandleRead(self->ac);
                         if (gen == self->generation && self->wantRead) self->armRead();
                       });
  }

  void armWrite() {
    if (!socket || writeArmed) return;
    writeArmed = true;
    socket->async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this(), gen = generation](boost::system::error_code ec) {
                         if (gen != self->generation) return;
                         self->writeArmed = false;
                         if (ec || !self->ac) return;
                         // Once hiredis has flushed its output it calls delWrite, so wantWrite is
                         // false and no further write wait is armed.
                         if (self->wantWrite) redisAsyncHandleWrite(self->ac);
                         if (gen == self->generation && self->wantWrite) self->armWrite();
                       });
  }

  static void onReply(redisAsyncContext* c, void* r, void* privdata) {
    // Takes ownership of the Callback that command() allocated, so it is freed on every path,
    // including when it is never called.
    std::unique_ptr<Callback> cb(static_cast<Callback*>(privdata));
    auto* m = static_cast<Impl*>(c->data);
    // After stop(), the null replies that hiredis hands to pending callbacks while freeing the
    // context are swallowed. A command sent without a callback ends here too.
    if (!cb || !*cb || m->stopped) return;
    // A null reply, as when the connection goes before the answer arrives, reaches the callback as
    // nullptr.
    if (r) {
      RedisReply reply = convert(static_cast<redisReply*>(r));
      (*cb)(&reply);
    } else {
      (*cb)(nullptr);
    }
  }

  // Receives every reply on the subscribed connection. SUBSCRIBE confirmations are dropped by the
  // kind check, and only arrays of the form message, channel, payload reach messageFn.
  static void onPublished(redisAsyncContext* c, void* r, void*) {
    auto* m = static_cast<Impl*>(c->data);
    auto* reply = static_cast<redisReply*>(r);
    if (!reply || m->stopped || !m->messageFn) return;
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) return;
    auto* kind = reply->element[0];
    if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message") return;
    auto* channel = reply->element[1];
    auto* payload = reply->element[2];
    if (channel->type != REDIS_REPLY_STRING || payload->type != REDIS_REPLY_STRING) return;
    m->messageFn(std::string_view(channel->str, channel->len), std::string_view(payload->str, payload->len));
  }

  // Refuses while the connection is not yet up, so commands never queue behind a pending connect.
  // argv and lens point into args and only need to live during the call, which formats the command
  // into hiredis' own buffer.
  bool send(const std::vector<std::string>& args, redisCallbackFn* fn, void* privdata) {
    if (!ac || !isConnected) return false;
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return redisAsyncCommandArgv(ac, fn, privdata, static_cast<int>(args.size()), argv.data(), lens.data()) ==
           REDIS_OK;
  }
};

RedisClient::RedisClient(asio::any_io_executor executor, RedisAddress address, Logger& log, std::string name)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(address), log, std::move(name))) {}

// Stopping first means no callback runs after destruction; Impl itself may live on until its
// pending waits finish.
RedisClient::~RedisClient() { stop(); }

void RedisClient::onConnected(std::function<void()> fn) { impl_->connectedFn = std::move(fn); }
void RedisClient::onMessage(MessageHandler fn) { impl_->messageFn = std::move(fn); }

void RedisClient::start() {
  impl_->stopped = false;
  // connect returns early while a context exists, so a second start does not open another
  // connection.
  impl_->connect();
}

void RedisClient::stop() {
  auto& m = *impl_;
  if (m.stopped) return;
  // stopped is set before the free, so the disconnect callback's retryLater and the null replies
  // delivered during the free all do nothing.
  m.stopped = true;
  m.retry.cancel();
  if (m.ac) redisAsyncFree(m.ac);  // runs the cleanup hook: detach()
  m.ac = nullptr;
}

bool RedisClient::connected() const { return impl_->isConnected; }

bool RedisClient::command(const std::vector<std::string>& args, Callback callback) {
  // The callback is heap-allocated because hiredis carries it as a void pointer. onReply frees it
  // normally; when the send fails, it is deleted here because onReply will never run.
  auto* cb = callback ? new Callback(std::move(callback)) : nullptr;
  if (impl_->send(args, &Impl::onReply, cb)) return true;
  delete cb;
  return false;
}

bool RedisClient::subscribe(const std::vector<std::string>& channels) {
  // The replies to this command, and every later message on these channels, go to onPublished.
  std::vector<std::string> args{"SUBSCRIBE"};
  args.insert(args.end(), channels.begin(), channels.end());
  return impl_->send(args, &Impl::onPublished, nullptr);
}

}  // namespace tavrello::server

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/runtime.h"

namespace tavrello::server {

struct RedisAddress {
  std::string host;
  int port = 6379;
  std::string unixPath;  // set: a Unix socket instead of host and port
  std::string text() const { return unixPath.empty() ? host + ":" + std::to_string(port) : unixPath; }
};

// redis://host[:port] or unix:///path/to/socket
std::optional<RedisAddress> parseRedisUrl(std::string_view url);

struct RedisReply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string str;
  long long integer = 0;
  std::vector<RedisReply> elements;
};

// One Redis connection driven by an Asio executor (hiredis' asynchronous API). It connects in
// the background and again after every loss, every half second, until stopped. Every member
// is used on the executor's thread only.
class RedisClient {
 public:
  // Null reply: the connection was lost before the answer came.
  using Callback = std::function<void(const RedisReply*)>;
  using MessageHandler = std::function<void(std::string_view channel, std::string_view payload)>;

  RedisClient(boost::asio::any_io_executor executor, RedisAddress address, Logger& log, std::string name);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Called after each successful (re)connection.
  void onConnected(std::function<void()> fn);
  // Messages on channels this connection subscribed to.
  void onMessage(MessageHandler fn);
  void start();
  void stop();
  bool connected() const;
  // False (and the callback never called) when not connected.
  bool command(const std::vector<std::string>& args, Callback callback = {});
  bool subscribe(const std::vector<std::string>& channels);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrello::server

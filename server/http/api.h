#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config.h"
#include "core/runtime.h"
#include "http/message.h"

namespace tavrello::server {

class AvatarFiles;
class Mailer;
class RateLimiter;
class Store;
struct User;

// What the REST side asks of signaling. The server's hops to the hub's thread and waits there for
// the answer; the test harness calls the hub directly.
class SignalingPort {
 public:
  virtual ~SignalingPort() = default;
  // True when the text reached a registered connection of the user, on any node.
  virtual bool deliver(std::int64_t userId, const std::string& text) = 0;
  virtual void disconnectUser(std::int64_t userId) = 0;
  virtual void revokeTokens(std::vector<std::string> hashes) = 0;
};

// The REST interface under /api. Its handlers block on the store and on image decoding: the
// server runs them on its work pool, several at once, never on the hub's thread.
class Api {
 public:
  Api(const Config& config, Store& store, AvatarFiles& avatars, SignalingPort& signaling, Mailer& mailer,
      RateLimiter& limits, Logger& log, Clock clock, std::string codeKey);
  ~Api();

  // `path` is below /api.
  HttpResponse handle(const HttpRequest& request, const std::string& path);
  // Forgets expired rate-limit entries, releases stale unconfirmed names and ends the logins
  // unused for the token lifetime. Run from a timer, never inside a request, so no request pays
  // for a sweep of the whole store.
  void cleanup();

 private:
  using Json = nlohmann::ordered_json;
  struct Auth;

  struct Route;

  HttpResponse connect(const HttpRequest& req, const Json& body);
  HttpResponse registerUser(const HttpRequest& req, const Json& body);
  HttpResponse validate(const HttpRequest& req, const Json& body);
  HttpResponse update(const Auth& auth, const HttpRequest& req, const Json& body);
  HttpResponse deleteAccount(const Auth& auth, const HttpRequest& req, const Json& body);
  HttpResponse requestCallback(const Auth& auth, const HttpRequest& req, const Json& body);
  HttpResponse contact(const Auth& auth, const HttpRequest& req, const Json& body);
  HttpResponse log(const Auth& auth, const HttpRequest& req, const Json& body);
  HttpResponse history(const Auth& auth, const HttpRequest& req, const Json& body);
  HttpResponse clearHistory(const Auth& auth, const HttpRequest& req, const Json& body);
  HttpResponse turnCredentials(const Auth& auth, const HttpRequest& req, const Json& body);  // http/turn.h

  std::optional<Auth> authenticate(const HttpRequest& req);
  // Sends a fresh code unless a rate limit says no; returns the refusal text otherwise.
  std::optional<std::string> sendCode(const User& user, const std::string& address);
  std::string codeHash(std::int64_t userId, const std::string& code) const;
  // Decodes and checks an avatar member; error text on failure.
  std::optional<std::string> storeAvatar(const Json& body, std::string& publicPath);
  // Frees the name when its unconfirmed holder has been waiting longer than allowed.
  void releaseIfStale(const User& user);

  // Per-account limits are keyed by the id and the creation time: a key no later account can
  // have, whatever becomes of ids.
  static std::string accountKey(const User& user);

  const Config& config_;
  Store& store_;
  AvatarFiles& avatars_;
  SignalingPort& signaling_;
  Mailer& mailer_;
  RateLimiter& limits_;
  Logger& log_;
  Clock clock_;
  std::string codeKey_;
};

HttpResponse jsonReply(int status, std::string_view message);

}  // namespace tavrello::server

#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/config.h"
#include "core/runtime.h"
#include "http/message.h"

namespace tavrello::server {

class AvatarFiles;
class Hub;
class Mailer;
class Store;
struct User;

// Sliding-window counters kept in memory: enough for a single server process.
class RateWindow {
 public:
  // Counts an event for the key unless `limit` events already fall inside the window.
  bool hit(const std::string& key, std::int64_t now, std::int64_t windowMs, int limit);
  // Most recent counted event for the key, or nullopt.
  std::optional<std::int64_t> last(const std::string& key) const;
  void prune(std::int64_t now, std::int64_t windowMs);

 private:
  std::map<std::string, std::deque<std::int64_t>> events_;
};

// The REST interface under /api.
class Api {
 public:
  Api(const Config& config, Store& store, AvatarFiles& avatars, Hub& hub, Mailer& mailer,
      Logger& log, Clock clock, std::string codeKey);
  ~Api();

  // `path` is below /api.
  HttpResponse handle(const HttpRequest& request, const std::string& path);
  // Forgets expired rate-limit entries and releases stale unconfirmed names. Run from a
  // timer, never inside a request, so no request pays for a sweep of the whole store.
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

  const Config& config_;
  Store& store_;
  AvatarFiles& avatars_;
  Hub& hub_;
  Mailer& mailer_;
  Logger& log_;
  Clock clock_;
  std::string codeKey_;
  RateWindow codeByUser_;
  RateWindow codeByAddress_;
  RateWindow registrations_;
  RateWindow callbacks_;
};

HttpResponse jsonReply(int status, std::string_view message);

}  // namespace tavrello::server

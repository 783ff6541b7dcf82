#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tavrello::server {

// The parts of an HTTP request the handlers look at, free of the network library.
struct HttpRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after '?', undecoded
  std::string authorization;
  std::string body;
  std::string remoteAddress;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set when the answer must be made after the store work already queued under a key of the work
  // pool (core/work_keys.h): the caller runs `later` after that work and sends what it returns
  // instead of this response. Without a pool it is run at once.
  std::uint64_t laterKey = 0;
  std::function<HttpResponse()> later;

  static HttpResponse after(std::uint64_t key, std::function<HttpResponse()> make) {
    HttpResponse deferred;
    deferred.laterKey = key;
    deferred.later = std::move(make);
    return deferred;
  }
};

}  // namespace tavrello::server

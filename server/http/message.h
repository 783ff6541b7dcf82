#pragma once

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
};

}  // namespace tavrello::server

// The REST interface's bodies: any body on any endpoint, with or without a valid token, gets a
// JSON answer whose "status" is the HTTP status, and never an exception.
#include <cstdlib>

#include "testkit/backend_harness.h"

namespace {

using tavrello::server::Config;
using tavrello::server::testkit::Backend;
using namespace std::chrono_literals;

Backend& backend() {
  static Backend* b = [] {
    Config config;
    config.sweepInterval = 1h;
    config.cleanupInterval = 1h;
    auto* created = new Backend(config);
    created->addUser("alice", {}, "tok_alice");
    created->addUser("bob_b", {}, "tok_bob");
    return created;
  }();
  return *b;
}

constexpr const char* kRoutes[][2] = {
    {"POST", "/users/connect"},        {"POST", "/users/register"}, {"POST", "/users/validate"},
    {"POST", "/users/update"},         {"POST", "/users/requestCallback"}, {"POST", "/users/contact"},
    {"POST", "/users/log"},            {"GET", "/call-history/history"}, {"POST", "/call-history/clear_history"},
    {"POST", "/users/deleteAccount"},  {"GET", "/users/connect"},    {"POST", "/nowhere"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto& b = backend();
  const auto& route = kRoutes[data[0] % std::size(kRoutes)];
  // Deleting the account would end the run's useful life: only a stranger's token may try it.
  const bool deleting = std::string_view(route[1]) == "/users/deleteAccount";
  const std::string bearer = (data[1] & 1) && !deleting ? "tok_alice" : (data[1] & 2) ? "not-a-token" : "";
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string path = route[1];
  if (route[0] == std::string_view("GET")) {
    path += "?" + body;  // the history's paging parameters
    body.clear();
  }
  b.time.advance(1h);  // rate limits never hide the handlers
  auto r = b.request(route[0], path, body, bearer);
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("status") || j["status"] != r.status || !j["message"].is_string()) std::abort();
  if (r.status != 200 && r.status != 400 && r.status != 401 && r.status != 403 && r.status != 404 &&
      r.status != 405 && r.status != 429) {
    std::abort();
  }
  b.mailer.mails.clear();
  b.logLines.clear();
  return 0;
}

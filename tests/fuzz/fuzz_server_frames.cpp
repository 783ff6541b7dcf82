// The hub's WebSocket frames: a script of frames from three connections (alice, bob_b and one
// that never registered) with time passing in between. Every frame the hub sends is a JSON
// object with a type, and once every connection has closed no call or connection is left over.
//
// Script: one frame per line; the first character picks the sender ('a', 'b', 'c'), or 't'
// lets 20 seconds pass, or 'x' drops alice's connection.
#include <cstdlib>

#include "testkit/backend_harness.h"

namespace {

using tavrello::server::testkit::Backend;
using tavrello::server::testkit::FakeLink;
using namespace std::chrono_literals;

Backend& backend() {
  static Backend* b = [] {
    auto* created = new Backend();
    created->addUser("alice", {}, "tok_alice");
    created->addUser("bob_b", {}, "tok_bob");
    return created;
  }();
  return *b;
}

void checkSent(const FakeLink& link) {
  for (const auto& text : link.sent) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j["type"].is_string()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& b = backend();
  std::shared_ptr<FakeLink> links[3] = {b.connect(), b.connect(), b.connect()};
  b.say(*links[0], {{"type", "register"}, {"username", "alice"}, {"token", "tok_alice"}});
  b.say(*links[1], {{"type", "register"}, {"username", "bob_b"}, {"token", "tok_bob"}});
  bool aliceOpen = true;

  std::string_view script(reinterpret_cast<const char*>(data), size);
  for (int frames = 0; !script.empty() && frames < 64; ++frames) {
    auto end = script.find('\n');
    std::string_view line = script.substr(0, end);
    script = end == std::string_view::npos ? std::string_view{} : script.substr(end + 1);
    if (line.empty()) continue;
    char who = line.front();
    std::string_view frame = line.substr(1);
    if (who == 't') {
      b.time.advance(20s);
    } else if (who == 'x') {
      if (aliceOpen) b.hub.closed(*links[0]);
      aliceOpen = false;
    } else {
      int index = who == 'b' ? 1 : who == 'c' ? 2 : 0;
      if (index == 0 && !aliceOpen) continue;
      b.hub.received(*links[index], frame);
    }
  }
  for (int i = 0; i < 3; ++i) {
    checkSent(*links[i]);
    if (i != 0 || aliceOpen) b.hub.closed(*links[i]);
  }
  if (b.hub.connectionCount() != 0 || b.hub.callCount() != 0) std::abort();
  b.logLines.clear();
  return 0;
}

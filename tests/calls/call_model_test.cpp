// Explores the calls of three clients under virtual time: their calls managers, a scripted server
// that follows the signaling server's rules for calls (and delivers, drops, duplicates and
// interleaves what it sends only as the real one can), and fake peer engines that fail at any
// step. Every event sequence up to a small depth is tried, then thousands of seeded random walks;
// after every step the four invariants below are checked.
//
//   1. at most one call per client is in conversation; once messages settle, both sides agree on
//      who is in a conversation with whom;
//   2. a client answers "busy" only while it really is in a call (a call ringing here or one being
//      answered is not);
//   3. with no further events, every client is back to idle within the largest bound plus one
//      second (or in a conversation that both sides hold over a live link), with no call, timer,
//      handler or peer session left behind;
//   4. what the home screen's overlays show (as a screen that redraws on every signal would show
//      it) matches the calls' phases.
#include "core/calls/calls_manager.h"
#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/event_bus_service.h"
#include "core/services/history_service.h"
#include "core/services/sound_service.h"
#include "core/services/webrtc_service.h"
#include "core/util/env_file.h"
#include "fake_device_info.h"
#include "fake_peer_connection.h"
#include "fake_sound_player.h"
#include "memory_preferences.h"
#include "memory_secret_store.h"
#include "platform/key_value_store.h"
#include "platform/log.h"
#include "virtual_clock.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tavrello {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::FakeConnection;
using testing::VirtualClock;

constexpr int kCallTimeoutSeconds = 6;
const char* const kNames[] = {"ann", "bob", "cat"};
constexpr int kClients = 3;

AppContact contactOf(const QString& name) { return AppContact(name, name, 1, std::nullopt); }

std::string str(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- The server ----

// One connection of a user: frames on their way up (to the server) and down (to the client).
struct Link {
  bool up = true;
  std::deque<Json> toServer;
  std::deque<Json> toClient;
  std::optional<Json> lastDown;
};

// The signaling server's rules for calls, for one connection per user: the referee of calls, the
// relay of descriptions and candidates, refusals of messages about calls one is not part of, and
// what a departing connection means for its calls.
class ModelServer {
 public:
  enum class State { ringing, accepted, established };
  struct ServerCall {
    int caller = 0;
    int callee = 0;
    State state = State::ringing;
  };

  std::vector<Link> links = std::vector<Link>(kClients);
  std::map<std::string, ServerCall> calls;
  std::map<std::string, ServerCall> ended;

  static int indexOf(const std::string& name) {
    for (int i = 0; i < kClients; ++i) {
      if (name == kNames[i]) return i;
    }
    return -1;
  }

  void send(int to, Json message) {
    if (!links[to].up) return;  // a departed connection hears nothing
    links[to].toClient.push_back(std::move(message));
  }
  void error(int to, const char* text, const std::string& session) {
    Json message{{"type", "error"}, {"message", text}};
    if (!session.empty()) message["sessionId"] = session;
    send(to, message);
  }
  void endCall(const std::string& id) {
    auto it = calls.find(id);
    if (it == calls.end()) return;
    ended[id] = it->second;
    calls.erase(it);
  }
  bool partyOfEnded(const std::string& id, int who) const {
    auto it = ended.find(id);
    return it != ended.end() && (it->second.caller == who || it->second.callee == who);
  }

  void receive(int from, const Json& m) {
    const std::string type = str(m, "type");
    const std::string id = str(m, "sessionId");
    if (type == "call") return onCall(from, id, str(m, "recipientUsername"));
    if (type == "accept-call") return onAccept(from, id);
    if (type == "decline-call" || type == "busy") return onRefusal(from, id, type == "busy");
    if (type == "cancel-call") return onCancel(from, id);
    if (type == "webrtc-offer" || type == "webrtc-answer" || type == "ice-candidate" || type == "call-established" ||
        type == "hangup") {
      return onRelay(from, type, id, m);
    }
    error(from, "Unknown message type", std::string());
  }

  void onCall(int from, const std::string& id, const std::string& recipient) {
    if (auto it = calls.find(id); it != calls.end()) {
      if (it->second.caller != from) return error(from, "Session already in use", id);
      send(from, Json{{"type", "call-initiated"}, {"sessionId", id}, {"recipientUsername", kNames[it->second.callee]}});
      return;
    }
    if (auto it = ended.find(id); it != ended.end()) {
      if (it->second.caller != from) error(from, "Session already in use", id);
      return;
    }
    const int callee = indexOf(recipient);
    if (callee < 0) {
      send(from, Json{{"type", "user-not-registered"}, {"sessionId", id}, {"recipientUsername", recipient}});
      return;
    }
    if (callee == from) return error(from, "You cannot call yourself", id);
    if (!links[callee].up) {
      send(from, Json{{"type", "recipient-offline"},
                      {"sessionId", id},
                      {"recipientUsername", recipient},
                      {"message", recipient + " is offline"}});
      return;
    }
    calls[id] = ServerCall{from, callee, State::ringing};
    send(callee, Json{{"type", "incoming-call"}, {"sessionId", id}, {"callerUsername", kNames[from]}});
    send(from, Json{{"type", "call-initiated"}, {"sessionId", id}, {"recipientUsername", recipient}});
  }

  void onAccept(int from, const std::string& id) {
    auto it = calls.find(id);
    if (it == calls.end()) {
      auto e = ended.find(id);
      if (e != ended.end() && e->second.callee == from) return error(from, "The call has ended", id);
      return error(from, "Not part of this call", id);
    }
    ServerCall& call = it->second;
    if (call.callee != from) return error(from, "Not part of this call", id);
    if (call.state != State::ringing) return;  // the same connection accepted already
    call.state = State::accepted;
    send(call.caller, Json{{"type", "call-accepted"},
                           {"sessionId", id},
                           {"recipientUsername", kNames[call.callee]},
                           {"callerUsername", kNames[call.caller]}});
  }

  void onRefusal(int from, const std::string& id, bool busy) {
    auto it = calls.find(id);
    if (it == calls.end()) {
      auto e = ended.find(id);
      if (e == ended.end() || e->second.callee != from) error(from, "Not part of this call", id);
      return;
    }
    ServerCall call = it->second;
    if (call.callee != from) return error(from, "Not part of this call", id);
    if (call.state != State::ringing) return;
    if (busy) {
      send(call.caller, Json{{"type", "target-busy"}, {"sessionId", id}, {"targetUsername", kNames[call.callee]}});
    } else {
      send(call.caller, Json{{"type", "call-rejected"}, {"sessionId", id}, {"username", kNames[call.callee]}});
    }
    endCall(id);
  }

  void onCancel(int from, const std::string& id) {
    auto it = calls.find(id);
    if (it == calls.end()) return;  // a late or repeated cancel is harmless
    ServerCall call = it->second;
    if (call.caller != from) return error(from, "Not part of this call", id);
    send(call.callee, Json{{"type", "call-canceled"}, {"sessionId", id}});
    endCall(id);
  }

  void onRelay(int from, const std::string& type, const std::string& id, const Json& m) {
    auto it = calls.find(id);
    if (it == calls.end()) {
      if (!partyOfEnded(id, from)) error(from, "Not part of this call", id);
      return;
    }
    ServerCall& call = it->second;
    const bool isCaller = call.caller == from;
    if (!isCaller && call.callee != from) return error(from, "Not part of this call", id);
    if (call.state == State::ringing) return error(from, "Call not accepted yet", id);
    Json out{{"type", type}, {"sessionId", id}};
    for (const char* key : {"offer", "answer", "candidate"}) {
      if (m.contains(key)) out[key] = m[key];
    }
    const int peer = isCaller ? call.callee : call.caller;
    out["username"] = kNames[from];
    if (type == "webrtc-offer") out["callerUsername"] = kNames[from];
    out["targetUsername"] = kNames[peer];
    send(peer, out);
    if (type == "call-established" && call.state == State::accepted) call.state = State::established;
    if (type == "hangup") endCall(id);
  }

  // The connection of `who` went away.
  void depart(int who) {
    std::vector<std::string> ids;
    for (const auto& [id, call] : calls) {
      if (call.caller == who || call.callee == who) ids.push_back(id);
    }
    for (const auto& id : ids) {
      const ServerCall call = calls.at(id);
      const bool isCaller = call.caller == who;
      const int other = isCaller ? call.callee : call.caller;
      const Json gone{{"type", "user-disconnected"}, {"sessionId", id}, {"username", kNames[who]}};
      switch (call.state) {
        case State::ringing:
          send(other, gone);
          if (isCaller) {
            send(other, Json{{"type", "call-canceled"}, {"sessionId", id}});
          } else {
            send(other, Json{{"type", "recipient-offline"},
                             {"sessionId", id},
                             {"recipientUsername", kNames[call.callee]},
                             {"message", std::string(kNames[call.callee]) + " is offline"}});
          }
          endCall(id);
          break;
        case State::accepted:
          send(other, gone);
          endCall(id);
          break;
        case State::established:
          if (!links[other].up) endCall(id);
          break;
      }
    }
  }
};

// ---- One client ----

struct World;

// The signaling connection of one client, over its link to the model server.
class ModelSignaling final : public CallSignaling {
 public:
  ModelSignaling(World& world, int me) : _world(world), _me(me) {}

  int addHandler(const QString& type, Handler handler) override {
    const int id = _nextId++;
    _handlers[type].emplace_back(id, std::move(handler));
    return id;
  }
  void removeHandler(const QString& type, int id) override {
    auto& list = _handlers[type];
    std::erase_if(list, [id](const auto& entry) { return entry.first == id; });
  }
  void send(Message message) override;
  bool isConnected() const override;
  void reconnect() override;
  void setPendingCallHook(PendingCallHook hook) override { pendingHook = std::move(hook); }

  void deliver(const Message& message) {
    const QString type = signaling::typeOf(message);
    auto found = _handlers.find(type);
    if (found == _handlers.end()) return;
    const auto handlers = found->second;
    for (const auto& entry : handlers) entry.second(message);
  }
  int handlerCount() const {
    int count = 0;
    for (const auto& [type, list] : _handlers) count += int(list.size());
    return count;
  }

  PendingCallHook pendingHook;

 private:
  World& _world;
  int _me;
  std::map<QString, std::vector<std::pair<int, Handler>>> _handlers;
  int _nextId = 1;
};

// What a home screen that redraws on every signal would show, and the routes it would hold.
struct ScreenModel {
  CallOverlays shown;
  std::optional<QString> conversation;  // opened on conversationStarted, closed when that call ends
  bool resumedRoot = false;
  int homesBuilt = 0;  // home screens brought back after a resumed conversation
};

struct Client {
  Client(int index, Clock& clock) : name(QString::fromLatin1(kNames[index])) {
    env.loadFromText(QStringLiteral("CALL_TIMEOUT=%1\nWEB_BASE_URL=https://web.test\n").arg(kCallTimeoutSeconds));
    peer = std::make_unique<WebRTCService>(
        engine,
        WebRTCService::Signaling{[this](const nlohmann::ordered_json& m) { signaling->send(m); },
                                 []() -> QCoro::Task<void> { co_return; }},
        WebRTCService::Options{QStringLiteral("stun:127.0.0.1:19302"), true}, clock);
    engine.onCreate = [this](FakeConnection& connection) {
      if (armed == Fault::create) connection.createError = QStringLiteral("no description");
      if (armed == Fault::setLocal) connection.setLocalError = QStringLiteral("bad local description");
      if (armed == Fault::setRemote) connection.setRemoteError = QStringLiteral("bad remote description");
      if (armed != Fault::none && armed != Fault::init) armed = Fault::none;
    };
  }

  enum class Fault { none, init, create, setLocal, setRemote };

  // The live connection of the current link, if any.
  std::shared_ptr<FakeConnection> connection() const {
    auto last = engine.last();
    return last && !last->closed ? last : nullptr;
  }

  QString name;
  EnvFile env;
  ConfigService config{env};
  std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
  std::shared_ptr<testing::MemorySecretStore> secrets = std::make_shared<testing::MemorySecretStore>();
  PreferencesService preferences = testing::preferencesOver(store, secrets, config);
  EventBusService bus{preferences};
  testing::FakeDeviceInfo device;
  ApiService api{config, preferences, device, Clock::instance()};
  HistoryService history{preferences, api, config};
  testing::FakeSoundPlayerFactory players;
  SoundService sound{players.function(), [] { return false; }, QStringLiteral("/sounds"), Clock::instance()};
  testing::FakePeerConnectionFactory engine;
  std::unique_ptr<WebRTCService> peer;
  std::shared_ptr<ModelSignaling> signaling;
  std::unique_ptr<CallsManager> calls;
  ScreenModel screen;
  Fault armed = Fault::none;
  std::size_t initSeen = 0;
  std::set<FakeConnection*> connected;  // connections the model brought up
};

// ---- Events ----

enum class Kind {
  place,        // a calls b (the call button)
  cancel,       // a's outgoing card: hang up
  accept,
  decline,
  hangUp,       // a hangs up whatever is under way
  up,           // a's next frame reaches the server
  down,         // the server's next frame reaches a
  rateDrop,     // the server drops a's next frame (rate limit)
  dropLink,     // a's connection goes away
  duplicate,    // the server sends a's last frame again (a repeated "call" answered again, a relay resent)
  gather,       // a's engine finds a local candidate
  linkUp,       // the engines connect a and b
  linkFail,     // a's engine reports the link failed
  failNext,     // a's engine fails its next step of kind `b`
  tick,         // time passes: b milliseconds
};

struct Event {
  Kind kind;
  int a = 0;
  int b = 0;

  std::string name() const {
    const std::string who = kNames[a];
    switch (kind) {
      case Kind::place: return who + " calls " + kNames[b];
      case Kind::cancel: return who + " cancels";
      case Kind::accept: return who + " accepts";
      case Kind::decline: return who + " declines";
      case Kind::hangUp: return who + " hangs up";
      case Kind::up: return who + " -> server";
      case Kind::down: return "server -> " + who;
      case Kind::rateDrop: return "server drops from " + who;
      case Kind::dropLink: return who + " loses signaling";
      case Kind::duplicate: return "server repeats to " + who;
      case Kind::gather: return who + " gathers a candidate";
      case Kind::linkUp: return std::string("link up ") + who + "-" + kNames[b];
      case Kind::linkFail: return who + "'s link fails";
      case Kind::failNext: {
        static const char* const ops[] = {"", "set-up", "description", "local description", "remote description"};
        return who + "'s engine fails its next " + ops[b];
      }
      case Kind::tick: return std::to_string(b) + " ms pass";
    }
    return "?";
  }
};

// ---- The world ----

struct World {
  World() {
    clock.setPump(&World::settle);
    for (int i = 0; i < kClients; ++i) {
      auto client = std::make_unique<Client>(i, clock);
      client->signaling = std::make_shared<ModelSignaling>(*this, i);
      client->calls = std::make_unique<CallsManager>(
          client->name, CallsServices{client->signaling, *client->peer, client->bus, client->sound, client->history,
                                      client->config, clock, nullptr, nullptr, nullptr});
      observe(*client);
      clients.push_back(std::move(client));
    }
  }
  ~World() {
    // Sounds that were about to start do, so that no step is left waiting on this clock.
    clock.advance(1s);
    for (auto& client : clients) client->calls.reset();
    clock.advance(1s);
    clients.clear();
    settle();
  }

  void observe(Client& client) {
    CallsManager* calls = client.calls.get();
    ScreenModel* screen = &client.screen;
    QObject::connect(calls, &CallsManager::changed, calls, [calls, screen] { screen->shown = calls->overlays(); });
    QObject::connect(calls, &CallsManager::conversationStarted, calls, [screen](Call* call) {
      screen->conversation = call->peer();
      screen->resumedRoot = call->isResumed();
      QObject::connect(call, &Call::ended, call, [screen, resumed = call->isResumed()] {
        screen->conversation.reset();
        if (resumed) ++screen->homesBuilt;
      });
    });
  }

  CallsManager& calls(int i) { return *clients[i]->calls; }

  // Queued events, posted engine completions and deferred deletes run until nothing is left.
  // Posted events only: nothing here waits on sockets, so the event loop's poll is not needed.
  static void settle() {
    for (int i = 0; i < 8; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, 0);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  void fail(const std::string& what) { violations.push_back(what); }

  // ---- events ----

  bool enabled(const Event& e) const {
    const Client& c = *clients[e.a];
    const CallsManager& calls = *c.calls;
    Call* current = calls.current();
    const Link& link = server.links[e.a];
    switch (e.kind) {
      case Kind::place: return e.a != e.b && !current;
      case Kind::cancel:
        return current && current->isOutgoing() && current->phase() != CallPhase::inConversation &&
               current->phase() != CallPhase::ending;
      case Kind::accept:
      case Kind::decline: return calls.ringing() != nullptr;
      case Kind::hangUp: return current && !current->isOutgoing() ? current->phase() != CallPhase::ringing
                                                                   : current && current->phase() == CallPhase::inConversation;
      case Kind::up: return !link.toServer.empty();
      case Kind::down: return !link.toClient.empty();
      case Kind::rateDrop: return !link.toServer.empty();
      case Kind::dropLink: return link.up && (current || calls.ringing());
      case Kind::duplicate: return link.lastDown && duplicable(e.a, *link.lastDown);
      case Kind::gather: return c.connection() != nullptr;
      case Kind::linkUp: return canConnect(e.a, e.b);
      case Kind::linkFail: return c.connection() && c.connected.count(c.connection().get());
      case Kind::failNext: return c.armed == Client::Fault::none && current && current->phase() != CallPhase::inConversation;
      case Kind::tick: return true;
    }
    return false;
  }

  // What the server really repeats: "call-initiated" for a repeated "call", and relays for a
  // call it still holds (the other client may send a description or candidate twice).
  bool duplicable(int to, const Json& frame) const {
    const std::string type = str(frame, "type");
    auto it = server.calls.find(str(frame, "sessionId"));
    if (it == server.calls.end()) return false;
    if (type == "call-initiated") return it->second.caller == to;
    if (type == "ice-candidate" || type == "webrtc-offer" || type == "webrtc-answer") {
      return it->second.state != ModelServer::State::ringing;
    }
    return false;
  }

  bool canConnect(int a, int b) const {
    if (a >= b) return false;
    auto ca = clients[a]->connection();
    auto cb = clients[b]->connection();
    if (!ca || !cb || clients[a]->connected.count(ca.get())) return false;
    if (!ca->localDescription || !ca->remoteDescription || !cb->localDescription || !cb->remoteDescription) return false;
    return clients[a]->peer->sessionId() && clients[a]->peer->sessionId() == clients[b]->peer->sessionId();
  }

  void apply(const Event& e) {
    Client& c = *clients[e.a];
    CallsManager& calls = *c.calls;
    Link& link = server.links[e.a];
    switch (e.kind) {
      case Kind::place: calls.startCall(QString::fromLatin1(kNames[e.b])); break;
      case Kind::cancel: calls.cancel(); break;
      case Kind::accept: calls.accept(); break;
      case Kind::decline: calls.decline(); break;
      case Kind::hangUp: calls.hangUp(); break;
      case Kind::up: {
        Json frame = link.toServer.front();
        link.toServer.pop_front();
        server.receive(e.a, frame);
        break;
      }
      case Kind::down: {
        Json frame = link.toClient.front();
        link.toClient.pop_front();
        link.lastDown = frame;
        c.signaling->deliver(frame);
        break;
      }
      case Kind::rateDrop: link.toServer.pop_front(); break;
      case Kind::dropLink:
        link.up = false;
        link.toServer.clear();
        link.toClient.clear();
        link.lastDown.reset();
        server.depart(e.a);
        break;
      case Kind::duplicate: c.signaling->deliver(*link.lastDown); break;
      case Kind::gather: {
        static int port = 1000;
        c.connection()->emitCandidate(
            IceCandidate{QStringLiteral("candidate:1 1 udp 1 127.0.0.1 %1 typ host").arg(++port), QStringLiteral("0"), 0});
        break;
      }
      case Kind::linkUp: {
        for (int side : {e.a, e.b}) {
          auto connection = clients[side]->connection();
          clients[side]->connected.insert(connection.get());
          connection->emitConnectionState(PeerConnectionState::Connected);
          connection->emitIceConnectionState(IceConnectionState::Connected);
          if (auto channel = connection->channel()) {
            channel->setState(DataChannelState::Open);
          } else {
            connection->deliverDataChannel(QStringLiteral("chat"))->setState(DataChannelState::Open);
          }
        }
        break;
      }
      case Kind::linkFail:
        c.connection()->emitIceConnectionState(IceConnectionState::Failed);
        c.connection()->emitConnectionState(PeerConnectionState::Failed);
        break;
      case Kind::failNext:
        c.armed = static_cast<Client::Fault>(e.b);
        if (c.armed == Client::Fault::init) c.engine.createError = QStringLiteral("no engine");
        if (auto live = c.connection(); live && c.armed == Client::Fault::setRemote) {
          live->setRemoteError = QStringLiteral("bad remote description");
          c.armed = Client::Fault::none;
        }
        break;
      case Kind::tick: clock.advance(Milliseconds(e.b)); break;
    }
    // The engine's set-up failure is armed for one set-up only.
    for (auto& client : clients) {
      if (client->armed == Client::Fault::init && client->engine.connections().size() != client->initSeen) {
        client->engine.createError.clear();
        client->armed = Client::Fault::none;
      }
      client->initSeen = client->engine.connections().size();
    }
    settle();
    // Every step takes a moment: two clients never start calls in the same millisecond.
    clock.advance(1ms);
  }

  void reconnect(int who) {
    Link& link = server.links[who];
    if (link.up) return;
    link = Link{};
  }

  // ---- invariants ----

  void checkStep(const std::string& after) {
    for (int i = 0; i < kClients; ++i) {
      Client& c = *clients[i];
      const QString who = c.name;
      int conversations = 0;
      for (Call* call : c.calls->findChildren<Call*>(Qt::FindDirectChildrenOnly)) {
        if (call->phase() == CallPhase::inConversation) ++conversations;
      }
      if (conversations > 1) fail(who.toStdString() + " holds two conversations after " + after);
      const CallOverlays now = c.calls->overlays();
      if (c.screen.shown != now) {
        fail(who.toStdString() + "'s screen shows " + toString(c.screen.shown).toStdString() + " but the calls are " +
             toString(now).toStdString() + " after " + after);
      }
      if (c.screen.conversation != now.conversation) {
        fail(who.toStdString() + "'s conversation screen is " + c.screen.conversation.value_or("closed").toStdString() +
             " but the call's is " + now.conversation.value_or("closed").toStdString() + " after " + after);
      }
    }
  }

  // Lets the world run with no further events: the server's frames arrive, the engines do what they
  // would, time passes past the largest bound. Then every client is idle, or holds a
  // conversation that its peer holds with it over a live link.
  void quiesce() {
    const auto horizon = clients[0]->calls->largestBound() + 1s;
    Milliseconds elapsed{0};
    while (true) {
      for (int round = 0; round < 200; ++round) {
        bool moved = false;
        for (int i = 0; i < kClients; ++i) {
          for (Kind kind : {Kind::up, Kind::down}) {
            if (enabled(Event{kind, i})) {
              apply(Event{kind, i});
              moved = true;
            }
          }
        }
        for (int a = 0; a < kClients; ++a) {
          for (int b = a + 1; b < kClients; ++b) {
            if (canConnect(a, b)) {
              apply(Event{Kind::linkUp, a, b});
              moved = true;
            }
          }
        }
        // A link whose other end closed goes down.
        for (int i = 0; i < kClients; ++i) {
          Client& c = *clients[i];
          auto live = c.connection();
          if (!live || !c.connected.count(live.get())) continue;
          bool peerAlive = false;
          for (int j = 0; j < kClients; ++j) {
            if (j != i && clients[j]->connection() && clients[j]->connected.count(clients[j]->connection().get()) &&
                clients[j]->peer->sessionId() == c.peer->sessionId()) {
              peerAlive = true;
            }
          }
          if (!peerAlive) {
            c.connected.erase(live.get());
            live->emitConnectionState(PeerConnectionState::Failed);
            settle();
            moved = true;
          }
        }
        if (!moved) break;
      }
      if (elapsed >= horizon || steady()) break;
      clock.advance(1s);
      settle();
      elapsed += 1s;
    }
    checkStep("the world settled");
    for (int i = 0; i < kClients; ++i) {
      Client& c = *clients[i];
      const std::string who = c.name.toStdString();
      CallsManager& calls = *c.calls;
      if (c.signaling->handlerCount() != int(CallsManager::handledMessageTypes().size())) {
        fail(who + " has " + std::to_string(c.signaling->handlerCount()) + " signaling handlers");
      }
      if (calls.ringing()) fail(who + " still rings");
      Call* current = calls.current();
      if (!current) {
        if (calls.liveCalls() != 0) fail(who + " keeps " + std::to_string(calls.liveCalls()) + " ended calls");
        if (c.peer->hasPeerConnection()) fail(who + " keeps a peer session");
        if (c.bus.isStartingCall() || c.bus.isInActiveCall() || c.bus.currentSessionId) {
          fail(who + " keeps call fields on the event bus");
        }
        continue;
      }
      if (current->phase() != CallPhase::inConversation) {
        fail(who + " is stuck in " + toString(current->phase()).toStdString() + " with " + current->peer().toStdString());
        continue;
      }
      const int other = ModelServer::indexOf(current->peer().toStdString());
      Call* mirror = other >= 0 ? clients[other]->calls->current() : nullptr;
      if (!mirror || mirror->phase() != CallPhase::inConversation || mirror->sessionId() != current->sessionId() ||
          mirror->peer() != c.name) {
        fail(who + " talks to " + current->peer().toStdString() + " who does not talk back");
      }
      if (!current->isLinkUp()) fail(who + " holds a conversation without a link");
    }
  }

  // Nothing more will happen without events: no frame in flight, and every client idle or in a
  // conversation held on both sides over a live link with no bound armed.
  bool steady() const {
    for (const Link& link : server.links) {
      if (!link.toServer.empty() || !link.toClient.empty()) return false;
    }
    for (const auto& client : clients) {
      const CallsManager& calls = *client->calls;
      if (calls.ringing()) return false;
      Call* current = calls.current();
      if (!current) {
        if (calls.liveCalls() != 0) return false;
        continue;
      }
      if (current->phase() != CallPhase::inConversation || !current->isLinkUp() || current->activeTimers() != 0) {
        return false;
      }
    }
    return true;
  }

  VirtualClock clock{QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC)};  // UTC: no time-zone look-ups
  ModelServer server;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> violations;
};

void ModelSignaling::send(Message message) {
  const std::string type = str(message, "type");
  CallsManager* calls = _world.clients[_me]->calls.get();
  if (type == "busy" && calls) {
    Call* current = calls->current();
    const bool inCall = current && (current->isOutgoing() || current->phase() == CallPhase::inConversation ||
                                    current->phase() == CallPhase::ending);
    if (!inCall) _world.fail(std::string(kNames[_me]) + " answered busy while " + toString(calls->state()).toStdString());
  }
  Link& link = _world.server.links[_me];
  if (!link.up) return;  // the service only starts a reconnection
  link.toServer.push_back(std::move(message));
}

bool ModelSignaling::isConnected() const { return _world.server.links[_me].up; }

void ModelSignaling::reconnect() { _world.reconnect(_me); }

// ---- Exploration ----

// The events worth trying now, in a fixed order. `wide` adds the rarer ones (engine faults,
// repeats, rate-limit drops, long waits).
std::vector<Event> choices(const World& w, bool wide) {
  std::vector<Event> all;
  for (auto [a, b] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{2, 0}}) all.push_back({Kind::place, a, b});
  for (int a = 0; a < kClients; ++a) {
    for (Kind kind : {Kind::cancel, Kind::accept, Kind::decline, Kind::hangUp, Kind::up, Kind::down, Kind::gather,
                      Kind::linkFail, Kind::dropLink}) {
      all.push_back({kind, a});
    }
    if (wide) {
      all.push_back({Kind::rateDrop, a});
      all.push_back({Kind::duplicate, a});
      for (int op = 1; op <= 4; ++op) all.push_back({Kind::failNext, a, op});
    }
  }
  for (auto [a, b] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) all.push_back({Kind::linkUp, a, b});
  all.push_back({Kind::tick, 0, 1000});
  all.push_back({Kind::tick, 0, 5000});
  if (wide) all.push_back({Kind::tick, 0, 16000});
  std::vector<Event> enabled;
  for (const Event& e : all) {
    if (w.enabled(e)) enabled.push_back(e);
  }
  return enabled;
}

// The abstract state: phases, who with whom, links, the frames in flight and the server's calls;
// call identifiers are numbered in order of appearance, time is left out.
std::string abstractState(const World& w) {
  std::map<std::string, int> ids;
  const auto id = [&ids](const std::string& session) {
    auto [it, added] = ids.emplace(session, int(ids.size()));
    return std::to_string(it->second);
  };
  const auto frames = [&](const std::deque<Json>& queue) {
    std::string text;
    for (const Json& frame : queue) text += str(frame, "type") + "#" + id(str(frame, "sessionId")) + ",";
    return text;
  };
  std::string text;
  for (int i = 0; i < kClients; ++i) {
    const Client& c = *w.clients[i];
    text += "|" + std::to_string(int(c.calls->state()));
    if (Call* call = c.calls->current()) {
      text += ":c" + std::to_string(int(call->phase())) + (call->isOutgoing() ? "o" : "i") +
              call->peer().toStdString() + id(call->sessionId().toStdString()) +
              (call->isLinkUp() ? "L" : "") + "t" + std::to_string(call->activeTimers());
    }
    if (Call* call = c.calls->ringing()) {
      text += ":r" + call->peer().toStdString() + id(call->sessionId().toStdString()) + (call->isDetached() ? "d" : "");
    }
    const Link& link = w.server.links[i];
    text += link.up ? ":up[" : ":down[";
    text += frames(link.toServer) + "][" + frames(link.toClient) + "]";
    text += c.peer->hasPeerConnection() ? "P" : "";
    text += std::to_string(int(c.armed));
  }
  for (const auto& [session, call] : w.server.calls) {
    text += "|s" + id(session) + std::to_string(call.caller) + std::to_string(call.callee) + std::to_string(int(call.state));
  }
  return text;
}

struct Stats {
  std::set<std::size_t> states;
  std::set<std::size_t> transitions;
  long steps = 0;
  long runs = 0;
  std::vector<std::string> failures;  // the first few, with their trails

  void record(const std::string& from, const Event& e, const std::string& to) {
    const std::hash<std::string> hash;
    states.insert(hash(from));
    states.insert(hash(to));
    transitions.insert(hash(from + "~" + e.name() + "~" + to));
  }
};

std::string trailText(const std::vector<Event>& trail) {
  std::string text;
  for (const Event& e : trail) text += (text.empty() ? "" : "; ") + e.name();
  return text;
}

void noteFailure(const World& w, const std::vector<Event>& trail, Stats& stats) {
  if (w.violations.empty() || stats.failures.size() >= 5) return;
  stats.failures.push_back(w.violations.front() + "\n    trail: " + trailText(trail));
}

// What a run leaves for the next level of the exhaustive search.
struct Look {
  std::vector<Event> next;  // the events possible after the trail
  std::size_t key = 0;      // the abstract state after it
  bool failed = false;
};

// Runs `trail` in a fresh world, checking after every step; notes what could happen next; then
// lets the world settle and checks that too.
Look runTrail(const std::vector<Event>& trail, Stats& stats) {
  World w;
  ++stats.runs;
  std::string before = abstractState(w);
  for (const Event& e : trail) {
    w.apply(e);
    ++stats.steps;
    w.checkStep(e.name());
    const std::string after = abstractState(w);
    stats.record(before, e, after);
    before = after;
    if (!w.violations.empty()) break;
  }
  Look look{choices(w, false), std::hash<std::string>()(before), !w.violations.empty()};
  if (!look.failed) w.quiesce();
  look.failed = !w.violations.empty();
  noteFailure(w, trail, stats);
  return look;
}

void exhaust(std::vector<Event>& prefix, const std::vector<Event>& options, int depth, Stats& stats,
             std::map<std::size_t, int>& seen) {
  for (const Event& e : options) {
    prefix.push_back(e);
    const Look look = runTrail(prefix, stats);
    // A state met before with at least as many steps left has been explored from already.
    if (depth > 1 && !look.failed) {
      auto [it, added] = seen.emplace(look.key, depth - 1);
      if (added || it->second < depth - 1) {
        it->second = depth - 1;
        exhaust(prefix, look.next, depth - 1, stats, seen);
      }
    }
    prefix.pop_back();
  }
}

// One seeded walk, checked as it goes, then settled and checked.
void randomWalk(unsigned seed, int length, Stats& stats) {
  std::mt19937 random(seed);
  std::vector<Event> trail;
  World w;
  ++stats.runs;
  std::string before = abstractState(w);
  for (int i = 0; i < length && w.violations.empty(); ++i) {
    const auto options = choices(w, true);
    // Deliveries are the common case; user actions and faults the rarer.
    std::vector<double> weights;
    for (const Event& e : options) {
      weights.push_back(e.kind == Kind::up || e.kind == Kind::down ? 6.0
                        : e.kind == Kind::tick || e.kind == Kind::linkUp ? 2.0
                                                                          : 1.0);
    }
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    const Event e = options[pick(random)];
    w.apply(e);
    trail.push_back(e);
    ++stats.steps;
    w.checkStep(e.name());
    const std::string after = abstractState(w);
    stats.record(before, e, after);
    before = after;
  }
  if (w.violations.empty()) w.quiesce();
  noteFailure(w, trail, stats);
}

}  // namespace

// ---- The faults the old call control had, each as a fixed row ----

constexpr int ann = 0, bob = 1, cat = 2;

// Plays `events` in order, checking after each; every one must be possible.
void play(World& w, std::initializer_list<Event> events) {
  for (const Event& e : events) {
    ASSERT_TRUE(w.enabled(e)) << e.name() << " is not possible here";
    w.apply(e);
    w.checkStep(e.name());
  }
}

void settleAndCheck(World& w) {
  w.quiesce();
  for (const auto& violation : w.violations) ADD_FAILURE() << violation;
}

std::vector<std::string> typesUp(const World& w, int who) {
  std::vector<std::string> types;
  for (const Json& frame : w.server.links[who].toServer) types.push_back(str(frame, "type"));
  return types;
}

std::string session(const World& w, int who) {
  Call* call = w.clients[who]->calls->current();
  return call ? call->sessionId().toStdString() : std::string();
}

class CallModelRow : public ::testing::Test {
 protected:
  CallModelRow() { log::setSink([](const QString&) {}); }
  ~CallModelRow() override { log::setSink(nullptr); }
};

// ann calls bob; bob accepts; the steps up to the acceptance reaching ann's side.
#define RING_AND_ACCEPT                                                                                    \
  {Kind::place, ann, bob}, {Kind::up, ann}, {Kind::down, bob}, {Kind::down, ann}, {Kind::accept, bob}, \
      {Kind::up, bob}

// 1. The callee accepted and the offer never comes: the caller cancels, the caller's connection
// goes, or the caller's offer fails. Each ends the callee's call, and a later caller rings.
TEST_F(CallModelRow, AnAcceptedCallWhoseOfferNeverComesEnds) {
  struct Case {
    const char* name;
    std::vector<Event> afterAccept;
  };
  const std::vector<Case> cases = {
      {"the caller cancels", {{Kind::cancel, ann}, {Kind::up, ann}, {Kind::down, bob}}},
      {"the caller's connection goes", {{Kind::dropLink, ann}, {Kind::down, bob}}},
      {"the caller's offer fails",
       {{Kind::failNext, ann, 2}, {Kind::down, ann}, {Kind::up, ann}, {Kind::down, bob}, {Kind::tick, 0, 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    play(w, {RING_AND_ACCEPT});
    ASSERT_EQ(w.calls(bob).state(), CallState::settingUpLink);
    for (const Event& e : c.afterAccept) {
      ASSERT_TRUE(w.enabled(e)) << e.name();
      w.apply(e);
      w.checkStep(e.name());
    }
    EXPECT_EQ(w.calls(bob).state(), CallState::idle);
    // A later caller rings instead of finding bob busy.
    play(w, {{Kind::place, cat, bob}, {Kind::up, cat}, {Kind::down, bob}});
    EXPECT_EQ(w.calls(bob).state(), CallState::ringingIn);
    EXPECT_TRUE(typesUp(w, bob).empty());
    settleAndCheck(w);
  }
}

// 2. The caller's side: after the acceptance, setting up the link is bounded.
TEST_F(CallModelRow, TheCallersLinkSetUpIsBounded) {
  World w;
  play(w, {RING_AND_ACCEPT, {Kind::down, ann}, {Kind::up, ann}});
  ASSERT_EQ(w.calls(ann).state(), CallState::settingUpLink);
  // bob never gets to answer the offer.
  w.clock.advance(CallsManager::kLinkSetupBound + 100ms);
  World::settle();
  EXPECT_EQ(w.calls(ann).state(), CallState::idle);
  EXPECT_EQ(w.calls(ann).overlays(), CallOverlays{});
  EXPECT_EQ(typesUp(w, ann), std::vector<std::string>{"hangup"});
  settleAndCheck(w);
}

// 3. A second call while one rings replaces it, with no busy reply.
TEST_F(CallModelRow, ASecondCallWhileOneRingsReplacesIt) {
  World w;
  play(w, {{Kind::place, ann, bob}, {Kind::up, ann}, {Kind::down, bob}, {Kind::place, cat, bob}, {Kind::up, cat},
       {Kind::down, bob}});
  ASSERT_NE(w.calls(bob).ringing(), nullptr);
  EXPECT_EQ(w.calls(bob).ringing()->peer(), QStringLiteral("cat"));
  EXPECT_TRUE(typesUp(w, bob).empty());
  settleAndCheck(w);
}

// 4. The resumed call: early candidates are kept and applied after the offer, and its
// conversation is a resumed one (the shell makes it the root).
TEST_F(CallModelRow, TheResumedCallAnswersWithItsEarlyCandidates) {
  World w;
  play(w, {{Kind::place, ann, bob}, {Kind::up, ann}, {Kind::down, ann}});
  const std::string sid = session(w, ann);
  // bob's fresh start: what rang on the old one is gone; the stored call is handed over.
  w.server.links[bob].toClient.clear();
  w.clients[bob]->signaling->pendingHook(QString::fromStdString(sid), QStringLiteral("ann"), std::nullopt);
  w.clients[bob]->signaling->send(signaling::acceptCall(QString::fromStdString(sid), QStringLiteral("bob"),
                                                        QStringLiteral("ann")));
  World::settle();
  ASSERT_EQ(w.calls(bob).state(), CallState::settingUpLink);
  play(w, {{Kind::up, bob}, {Kind::down, ann}, {Kind::up, ann}});
  // A candidate that the caller sent before its offer.
  auto& down = w.server.links[bob].toClient;
  down.push_front(Json{{"type", "ice-candidate"},
                       {"sessionId", sid},
                       {"candidate", {{"candidate", "candidate:7 1 udp 1 127.0.0.1 7000 typ host"}, {"sdpMid", "0"},
                                      {"sdpMLineIndex", 0}}}});
  play(w, {{Kind::down, bob}, {Kind::down, bob}});
  EXPECT_EQ(w.calls(bob).state(), CallState::inConversation);
  EXPECT_TRUE(w.clients[bob]->screen.resumedRoot);
  auto connection = w.clients[bob]->connection();
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->addedCandidates.size(), 1u);
  EXPECT_TRUE(connection->addedCandidates[0].candidate.contains(QStringLiteral("7000")));
  play(w, {{Kind::up, bob}, {Kind::down, ann}, {Kind::linkUp, ann, bob}});
  EXPECT_EQ(w.calls(ann).state(), CallState::inConversation);
  settleAndCheck(w);
}

// 5. A call that rings while this side starts placing one stays shown (or is refused as busy):
// it is never dropped in silence.
TEST_F(CallModelRow, AnIncomingCallDuringPlacingIsShownOrRefused) {
  {
    World w;
    play(w, {{Kind::place, cat, ann}, {Kind::up, cat}, {Kind::down, ann}, {Kind::place, ann, bob}});
    const auto overlays = w.calls(ann).overlays();
    const auto up = typesUp(w, ann);
    const bool refused = std::find(up.begin(), up.end(), "busy") != up.end();
    EXPECT_TRUE(overlays.incoming == QStringLiteral("cat") || refused) << toString(overlays).toStdString();
    EXPECT_EQ(w.calls(ann).current() ? w.calls(ann).current()->peer() : QString(), QStringLiteral("bob"));
    settleAndCheck(w);
  }
  // The other order: ann is placing when cat's call comes. cat hears "busy" at once, long before
  // its ring time-out, and ann's screen never shows cat's call.
  {
    World w;
    play(w, {{Kind::place, ann, bob}, {Kind::place, cat, ann}, {Kind::up, cat}, {Kind::down, ann}});
    const auto up = typesUp(w, ann);
    EXPECT_NE(std::find(up.begin(), up.end(), "busy"), up.end());
    EXPECT_FALSE(w.calls(ann).overlays().incoming);
    for (int round = 0; round < 20; ++round) {
      for (int who : {ann, cat}) {
        for (Kind kind : {Kind::up, Kind::down}) {
          if (w.enabled(Event{kind, who})) play(w, {Event{kind, who}});
        }
      }
    }
    EXPECT_EQ(w.calls(cat).state(), CallState::idle);
    EXPECT_EQ(w.calls(ann).current() ? w.calls(ann).current()->peer() : QString(), QStringLiteral("bob"));
    settleAndCheck(w);
  }
}

// 6. A stray "hangup" while ringing out leaves the call, its card and its hang-up button working.
TEST_F(CallModelRow, AStrayHangupLeavesTheOutgoingCallWorking) {
  World w;
  play(w, {{Kind::place, ann, bob}, {Kind::up, ann}, {Kind::down, ann}});
  ASSERT_EQ(w.calls(ann).state(), CallState::ringingOut);
  w.server.links[ann].toClient.push_back(Json{{"type", "hangup"}, {"sessionId", "1"}, {"username", "cat"}});
  play(w, {{Kind::down, ann}});
  EXPECT_EQ(w.calls(ann).state(), CallState::ringingOut);
  EXPECT_EQ(w.clients[ann]->screen.shown.outgoing, QStringLiteral("bob"));
  play(w, {{Kind::cancel, ann}});
  EXPECT_EQ(w.calls(ann).state(), CallState::idle);
  EXPECT_EQ(typesUp(w, ann), std::vector<std::string>{"cancel-call"});
  settleAndCheck(w);
}

// 7. "Call" on a received callback request takes the call button's road: the self test, and the
// contact the history has.
TEST_F(CallModelRow, CallingBackChecksLikeTheCallButton) {
  World w;
  Client& a = *w.clients[ann];
  QStringList notices;
  QObject::connect(a.calls.get(), &CallsManager::notice, a.calls.get(),
                   [&notices](const QString& text, NoticeKind, int) { notices << text; });
  EXPECT_FALSE(a.calls->callUser(QStringLiteral("ann"), contactOf(QStringLiteral("ann"))));
  World::settle();
  EXPECT_EQ(notices, QStringList{QStringLiteral("You cannot call yourself")});
  EXPECT_TRUE(typesUp(w, ann).empty());

  const AppContact known(QStringLiteral("Bobby B"), QStringLiteral("bob"), 4, std::nullopt);
  w.clock.run(a.history.updateHistory(QStringLiteral("bob"), w.clock.now(), true, std::nullopt, known));
  EXPECT_TRUE(a.calls->callUser(QStringLiteral("bob"), contactOf(QStringLiteral("bob"))));
  World::settle();
  ASSERT_NE(a.calls->current(), nullptr);
  EXPECT_EQ(a.calls->current()->contact()->name, QStringLiteral("Bobby B"));
  settleAndCheck(w);
}

// 9. The resumed conversation ends once however often its hang-up runs: one home screen comes
// back, and a new call can be placed at once.
TEST_F(CallModelRow, TheResumedConversationEndsOnce) {
  World w;
  play(w, {{Kind::place, ann, bob}, {Kind::up, ann}, {Kind::down, ann}});
  const QString sid = QString::fromStdString(session(w, ann));
  w.server.links[bob].toClient.clear();
  w.clients[bob]->signaling->pendingHook(sid, QStringLiteral("ann"), std::nullopt);
  w.clients[bob]->signaling->send(signaling::acceptCall(sid, QStringLiteral("bob"), QStringLiteral("ann")));
  World::settle();
  play(w, {{Kind::up, bob}, {Kind::down, ann}, {Kind::up, ann}, {Kind::down, bob}, {Kind::up, bob}, {Kind::down, ann},
       {Kind::linkUp, ann, bob}});
  ASSERT_EQ(w.calls(bob).state(), CallState::inConversation);
  Call* call = w.calls(bob).current();
  w.calls(bob).conversationEnded(call);
  w.calls(bob).conversationEnded(call);
  World::settle();
  EXPECT_EQ(w.clients[bob]->screen.homesBuilt, 1);
  EXPECT_TRUE(w.calls(bob).startCall(QStringLiteral("cat")));
  World::settle();
  EXPECT_EQ(w.calls(bob).state(), CallState::placing);
}

// ---- The exploration ----

TEST(CallModel, EverySequenceToASmallDepthAndThousandsOfRandomWalksKeepTheInvariants) {
  log::setSink([](const QString&) {});
  const int depth = qEnvironmentVariableIntValue("TAVRELLO_MODEL_DEPTH") > 0
                        ? qEnvironmentVariableIntValue("TAVRELLO_MODEL_DEPTH")
                        : 4;
  const int walks = qEnvironmentVariableIntValue("TAVRELLO_MODEL_WALKS") > 0
                        ? qEnvironmentVariableIntValue("TAVRELLO_MODEL_WALKS")
                        : 2000;
  constexpr int kWalkLength = 40;

  Stats exhaustive;
  std::vector<Event> prefix;
  std::map<std::size_t, int> seen;
  std::vector<Event> first;
  {
    World w;
    first = choices(w, false);
  }
  exhaust(prefix, first, depth, exhaustive, seen);

  Stats random;
  for (int seed = 1; seed <= walks; ++seed) randomWalk(unsigned(seed), kWalkLength, random);
  log::setSink(nullptr);

  std::printf("exhaustive to depth %d: %zu distinct states, %zu distinct transitions, %ld runs, %ld steps\n", depth,
              exhaustive.states.size(), exhaustive.transitions.size(), exhaustive.runs, exhaustive.steps);
  std::printf("%d random walks of %d events: %zu distinct states, %zu distinct transitions, %ld steps\n", walks,
              kWalkLength, random.states.size(), random.transitions.size(), random.steps);
  for (const auto& failure : exhaustive.failures) ADD_FAILURE() << failure;
  for (const auto& failure : random.failures) ADD_FAILURE() << failure;
}

}  // namespace tavrello

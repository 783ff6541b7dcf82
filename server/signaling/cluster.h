#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrello::server {

// The other nodes of a deployment, as the hub sees them. A call is refereed by the node that
// received its "call" (the caller's); the other party's node learns that owner from the
// "incoming-call" it delivers and forwards the party's messages about the call there. One
// referee per call keeps the order of its messages without locks spread over nodes.
//
// Link ids carry their node in the high bits, so any node can address any connection.
class Cluster {
 public:
  static constexpr int kNodeShift = 40;
  static std::uint32_t nodeOf(std::uint64_t linkId) { return static_cast<std::uint32_t>(linkId >> kNodeShift); }

  virtual ~Cluster() = default;
  virtual std::uint32_t nodeId() const = 0;
  // Live nodes other than this one where the user has registered connections, from this node's
  // copy: news of a log-in elsewhere reaches it a moment after that log-in was answered.
  virtual std::vector<std::uint32_t> nodesOf(std::int64_t userId) const = 0;
  // The same asked of the shared engine itself, for a user the copy does not show; empty when it
  // cannot answer in time. `done` runs once, on the hub's thread.
  virtual void whereIs(std::int64_t userId, std::function<void(std::vector<std::uint32_t>)> done) = 0;

  // This node's count of the user's connections. `done(true)` once the shared engine holds it, so
  // every node asking it sees the user; `done(false)` when that did not happen in time. `done`
  // runs once, on the hub's thread; it may be empty.
  virtual void presence(std::int64_t userId, std::size_t localConnections, std::function<void(bool)> done) = 0;

  // Outgoing, all fire-and-forget; what cannot be sent while the shared engine is down is lost,
  // as a message to a dropped connection would be.
  virtual void toUser(std::uint32_t node, std::int64_t userId, const std::string& text, std::uint64_t exceptLink,
                      std::string_view sessionId) = 0;
  virtual void toLink(std::uint64_t linkId, const std::string& text) = 0;
  virtual void closeLink(std::uint64_t linkId) = 0;
  // To every other node, also one this node has not heard of yet.
  virtual void dropEverywhere(std::int64_t userId) = 0;
  virtual void revokeEverywhere(const std::vector<std::string>& tokenHashes) = 0;
  // A party's message about a call refereed by `node`.
  virtual void forward(std::uint32_t node, std::uint64_t linkId, std::int64_t userId, const std::string& username,
                       std::string_view text) = 0;
  // A connection of a party of calls refereed by `node` stopped speaking for its user.
  virtual void departed(std::uint32_t node, std::uint64_t linkId, std::int64_t userId) = 0;
  // The referee ended a call whose party `node` was told about.
  virtual void callEnded(std::uint32_t node, std::string_view sessionId) = 0;
};

}  // namespace tavrello::server

#pragma once

#include <cstdint>

namespace tavrello::server {

// Keys of the work pool's queues (work on one key runs in the order given). A user's store work
// (history entries, pushes, look-ups) runs under the user's key, so a REST read of the user's
// history queued under it comes after every entry queued before it; a connection's under its own.
inline std::uint64_t userWorkKey(std::int64_t userId) { return static_cast<std::uint64_t>(userId) * 2 + 1; }
inline std::uint64_t linkWorkKey(std::uint64_t linkId) { return linkId * 2; }

}  // namespace tavrello::server

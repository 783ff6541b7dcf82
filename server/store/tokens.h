#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "store/store.h"

namespace tavrello::server {

// A login token as the server honours it: known, and used within `lifetime`. Every use moves the
// end forward (written at most every tenth of the lifetime, and at most daily, so a busy client
// does not write on every request). An expired token is deleted where it is found, so it is
// refused exactly as a revoked one is. Throws StoreError as the store does.
std::optional<TokenRow> liveToken(Store& store, std::string_view hash, std::int64_t now,
                                  std::chrono::milliseconds lifetime);

}  // namespace tavrello::server

#include "store/tokens.h"

#include <algorithm>

namespace tavrello::server {

std::optional<TokenRow> liveToken(Store& store, std::string_view hash, std::int64_t now,
                                  std::chrono::milliseconds lifetime) {
  auto row = store.token(hash);
  if (!row) return std::nullopt;
  // No use recorded (a row written by a tool that does not know the column): honoured, and given
  // its time by the next cleanup, in one statement for all such rows rather than a write here.
  if (row->lastUsedAt == 0) return row;
  if (now - row->lastUsedAt >= lifetime.count()) {
    store.deleteToken(hash);
    return std::nullopt;
  }
  const std::int64_t step = std::min<std::int64_t>(lifetime.count() / 10, 24LL * 60 * 60 * 1000);
  if (now - row->lastUsedAt >= step) {
    store.touchToken(hash, now);
    row->lastUsedAt = now;
  }
  return row;
}

}  // namespace tavrello::server

/*
 * Builds the TURN server list for a call by splitting the configured URL list and pairing every
 * address with one username and credential kept for the current user. Credentials are fetched when
 * nothing is kept, the user has changed, or the refresh time has passed. The fetch runs as its own
 * task that writes into the shared cache. This lets withTimeout stop waiting after kFetchLimit
 * while a late answer still fills the cache. Any failure, including the owner lookup, missing
 * fields, a bad ttl or the timeout, is logged and yields an empty list.
 */
#include "core/services/turn_credentials.h"

#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/preferences_service.h"
#include "core/util/async.h"
#include "core/util/error_text.h"
#include "platform/log.h"

#include <exception>
#include <stdexcept>

namespace tavrello {
namespace {


// Throws invalid_argument when the key is missing or not a string; current() catches it, so a
// malformed answer means no relay rather than a failed call.
QString textMember(const nlohmann::ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) throw std::invalid_argument(std::string("no \"") + key + "\" in the answer");
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

TurnCredentials& TurnCredentials::instance() {
  static TurnCredentials service(
      ConfigService::instance(), []() { return ApiService::instance().getTurnCredentials(); },
      []() { return PreferencesService::instance().getUsername(); });
  return service;
}

TurnCredentials::TurnCredentials(ConfigService& config, Fetch fetch, Owner owner, Clock& clock)
    : _config(config), _fetch(std::move(fetch)), _owner(std::move(owner)), _clock(clock) {}

QCoro::Task<std::vector<IceServer>> TurnCredentials::current() {
  QStringList urls;
  // Empty pieces and whitespace-only entries are skipped, so "turn:a:3478, ,turn:b:3478" gives two
  // addresses.
  for (const auto& url : _config.turnUrl().split(u',', Qt::SkipEmptyParts)) {
    if (!url.trimmed().isEmpty()) urls << url.trimmed();
  }
  // With no address or no fetch hook the backend is never asked.
  if (urls.isEmpty() || !_fetch) co_return std::vector<IceServer>{};

  std::exception_ptr error;
  try {
    std::optional<QString> owner;
    if (_owner) owner = co_await _owner();
    const auto& kept = *_cached;
    // A logged-out user (no name) and a named user count as different owners, so logging in or
    // switching user forces a new fetch.
    if (!kept || kept->owner != owner || _clock.nowMs() >= kept->refreshAtMs) {
      // The wait is bounded; an answer that comes later is still kept for the next call.
      auto fetchAndKeep = [](Fetch fetch, std::shared_ptr<std::optional<Cached>> cache, std::optional<QString> owner,
                             Clock* clock) -> QCoro::Task<void> {
        const Json body = co_await fetch();
        Cached fresh;
        fresh.owner = owner;
        fresh.username = textMember(body, "username");
        fresh.credential = textMember(body, "credential");
        auto ttl = body.find("ttl");
        if (ttl == body.end() || !ttl->is_number_integer() || ttl->get<qint64>() <= 0) {
          throw std::invalid_argument("no positive \"ttl\" in the answer");
        }
        // Refreshes at half the lifetime: a ttl of 86400 s fetched at nowMs 1,000 gives
        // refreshAtMs 43,201,000.
        fresh.refreshAtMs = clock->nowMs() + ttl->get<qint64>() * 1000 / 2;
        *cache = fresh;
      };
      // Fetch, cache and owner are copied into the task so it does not use this coroutine's locals
      // once the wait has ended.
      QCoro::Task<void> fetching = fetchAndKeep(_fetch, _cached, owner, &_clock);
      const QString timeoutText = QStringLiteral("no answer from the backend");
      co_await withTimeout(_clock, kFetchLimit, std::move(fetching), timeoutText);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    TLOG(lcPeer, QStringLiteral("TURN credentials unavailable: ") + describeError(error));
    co_return std::vector<IceServer>{};
  }
  std::vector<IceServer> servers;
  if (*_cached) {
    for (const auto& url : urls) servers.push_back(IceServer{url, (*_cached)->username, (*_cached)->credential});
  }
  co_return servers;
}

}  // namespace tavrello

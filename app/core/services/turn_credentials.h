#pragma once

#include "platform/clock.h"
#include "platform/peer_connection.h"

#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavrello {

class ConfigService;

// The TURN relays of TURN_URL with the logged-in user's short-lived credentials, which the
// backend hands out. Credentials are kept until half their lifetime has passed, per user. The
// credential is a secret: it goes to the peer engine and nowhere else (never to the log).
class TurnCredentials {
 public:
  using Json = nlohmann::ordered_json;
  // The backend's {"username", "credential", "ttl", "urls"}.
  using Fetch = std::function<QCoro::Task<Json>()>;
  // The logged-in user name, whose credentials these are.
  using Owner = std::function<QCoro::Task<std::optional<QString>>()>;

  // A call does not wait longer than this for the backend; it then goes without relay.
  static constexpr Milliseconds kFetchLimit{3000};

  static TurnCredentials& instance();
  TurnCredentials(ConfigService& config, Fetch fetch, Owner owner, Clock& clock = Clock::instance());

  // One entry per TURN_URL address; empty when TURN_URL is empty or no credentials came.
  // Never fails.
  QCoro::Task<std::vector<IceServer>> current();

 private:
  struct Cached {
    std::optional<QString> owner;
    QString username;
    QString credential;
    qint64 refreshAtMs = 0;
  };

  ConfigService& _config;
  Fetch _fetch;
  Owner _owner;
  Clock& _clock;
  // Shared with a fetch that outlives its caller's wait, so a late answer still serves the next call.
  std::shared_ptr<std::optional<Cached>> _cached = std::make_shared<std::optional<Cached>>();
};

}  // namespace tavrello

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "http/message.h"

namespace tavrello::server::turn {

struct Credentials {
  std::string username;    // "<expiry unix time>:<user>"
  std::string credential;  // base64(HMAC-SHA1(secret, username))
};

// Time-limited credentials in the shared-secret scheme that TURN servers check without asking
// us: the server recomputes the HMAC from the username and refuses it once the expiry has passed.
Credentials issue(std::string_view secret, std::string_view user, std::int64_t nowMs, std::int64_t ttlSeconds);

// The answer of the credentials route for a logged-in user: {"username", "credential", "ttl",
// "urls"}, or a refusal when this server offers no TURN.
HttpResponse credentialsReply(const TurnSettings& settings, std::string_view user, std::int64_t nowMs);

}  // namespace tavrello::server::turn

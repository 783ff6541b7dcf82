/*
 * Issues TURN credentials by signing an expiring username with HMAC-SHA1 over the shared secret
 * and base64-encoding the digest. It also wraps them in the JSON reply of the credentials route.
 */
#include "http/turn.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tavrello::server::turn {

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  // Holds the full padded encoding: a 20-byte SHA-1 digest needs 4*((20+2)/3)=28 characters. The
  // string is then cut to the length EVP_EncodeBlock reports.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

Credentials issue(std::string_view secret, std::string_view user, std::int64_t nowMs, std::int64_t ttlSeconds) {
  Credentials result;
  // Expiry is in whole seconds. For example, nowMs=5000999 and ttl 3600 for user "u" give
  // "8600:u".
  result.username = std::to_string(nowMs / 1000 + ttlSeconds) + ":" + std::string(user);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(result.username.data()), result.username.size(), md, &len)) {
    throw std::runtime_error("HMAC-SHA1 failed");
  }
  result.credential = base64(md, len);
  return result;
}

HttpResponse credentialsReply(const TurnSettings& settings, std::string_view user, std::int64_t nowMs) {
  using Json = nlohmann::ordered_json;
  HttpResponse r;
  // An empty secret means TURN is off: the reply is a JSON 404 rather than credentials.
  if (settings.secret.empty()) {
    r.status = 404;
    r.body = Json{{"status", 404}, {"message", "TURN is not offered by this server"}}.dump();
    return r;
  }
  const std::int64_t ttl = settings.ttl.count();
  const Credentials issued = issue(settings.secret, user, nowMs, ttl);
  Json urls = Json::array();
  for (const auto& url : settings.urls) urls.push_back(url);
  r.status = 200;
  r.headers.emplace_back("Cache-Control", "no-store");
  // The replace handler swaps invalid UTF-8 in the user name or URLs for replacement characters
  // instead of throwing.
  r.body = Json{{"username", issued.username}, {"credential", issued.credential}, {"ttl", ttl}, {"urls", urls}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

}  // namespace tavrello::server::turn

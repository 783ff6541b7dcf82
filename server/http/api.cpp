/*
 * Implements the REST endpoints below /api. In handle, a static route table picks the handler and
 * a POST body is parsed as a JSON object. Guarded routes also need a live bearer token, and any
 * userId or username in the body must name that token's own user. Accounts are created unconfirmed
 * by registerUser and get a numeric code mailed by sendCode; validate confirms them and issues a
 * first token and device id, while connect either rotates a live token or mails a new code. Avatar
 * files are written before the store row changes, and they are removed again when that store step
 * fails or a picture is replaced. cleanup runs apart from requests and prunes rate limits,
 * unconfirmed accounts and unused tokens against one clock reading.
 */
#include "http/api.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/work_keys.h"
#include "mail/mailer.h"
#include "http/rate_limits.h"
#include "http/turn.h"
#include "store/avatar_files.h"
#include "store/store.h"
#include "store/tokens.h"
#include "util/crypto.h"
#include "util/image_check.h"
#include "util/text.h"

namespace tavrello::server {

namespace {

// One hour in milliseconds (3,600,000): the window of every hourly rate limit here, and the unit
// that config_.limits.unconfirmedTtl is multiplied by.
constexpr std::int64_t kHourMs = 60 * 60 * 1000;
constexpr std::size_t kMaxContactChars = 5000;
// Bytes, not characters: log shortens a longer message to at most this many bytes on a character
// boundary instead of refusing it.
constexpr std::size_t kMaxLogBytes = 2000;
// Counted in UTF-8 characters; unlike the callback body, an empty title is accepted.
constexpr std::size_t kMaxTitleChars = 100;

using Json = nlohmann::ordered_json;

// Missing or non-string members read as an empty string, so callers only test for emptiness;
// {"username": 42} behaves like no username at all.
std::string str(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Each byte is cast to unsigned char before std::isspace, so bytes above 0x7f are valid arguments.
std::string trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

HttpResponse reply(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  // The replace handler substitutes invalid UTF-8 in any string instead of raising an error while
  // serialising.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Json userData(const User& user) {
  Json data{{"userId", user.id}, {"username", user.username}};
  // The avatar member is left out, not sent empty, when the user has none.
  if (!user.avatar.empty()) data["avatar"] = user.avatar;
  return data;
}

// The body's userId (number or decimal text); nullopt when absent.
std::optional<std::optional<std::int64_t>> bodyUserId(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return std::optional<std::int64_t>(it->get<std::int64_t>());
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return std::optional<std::int64_t>(v);
  }
  // A present member that is neither an integer nor wholly decimal text (for example "12a" or 1.5)
  // yields an empty inner optional. handle compares that unequal to every user id, so it answers
  // 403.
  return std::optional<std::optional<std::int64_t>>(std::optional<std::int64_t>());  // present, unreadable
}

// Returns the first name=value pair's value parsed whole as an int. For "a=1&limit=20" it returns
// 20, while "limit=5x" or a number out of int range gives nullopt.
std::optional<int> queryInt(const std::string& query, std::string_view name) {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    auto eq = part.find('=');
    // A bare name with no '=' is skipped, and scanning goes on to later pairs.
    if (part.substr(0, eq) != name || eq == std::string_view::npos) continue;
    std::string_view v = part.substr(eq + 1);
    int out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// True when "name=" starts the query or follows an '&'. history uses it to tell an absent
// parameter, which keeps the default, from one queryInt cannot read, which is an error.
bool queryHas(const std::string& query, std::string_view name) {
  std::string needle = std::string(name) + "=";
  return query.rfind(needle, 0) == 0 || query.find("&" + needle) != std::string::npos;
}

}  // namespace

HttpResponse jsonReply(int status, std::string_view message) {
  // Plain replies share one shape, {"status": n, "message": text}, with the HTTP status repeated
  // in the body.
  return reply(status, Json{{"status", status}, {"message", message}});
}

// --- Api --------------------------------------------------------------------------------

struct Api::Auth {
  User user;
  // SHA-256 hex of the presented token, the key the store holds it under; connect deletes this row
  // when it rotates the token.
  std::string tokenHash;
  // Device id stored with the token row; connect copies it onto the rotated token.
  std::string deviceUuid;
};

// codeKey is the HMAC key for stored validation codes (see codeHash); the referenced objects must
// outlive the Api.
Api::Api(const Config& config, Store& store, AvatarFiles& avatars, SignalingPort& signaling, Mailer& mailer,
         RateLimiter& limits, Logger& log, Clock clock, std::string codeKey)
    : config_(config),
      store_(store),
      avatars_(avatars),
      signaling_(signaling),
      mailer_(mailer),
      limits_(limits),
      log_(log),
      clock_(std::move(clock)),
      codeKey_(std::move(codeKey)) {}

Api::~Api() = default;

// One row per endpoint, and the only dispatch: a row must name its handler or it does not
// compile, so an endpoint can never fall through to another endpoint's handler.
struct Api::Route {
  using Open = HttpResponse (Api::*)(const HttpRequest&, const Json&);
  using Guarded = HttpResponse (Api::*)(const Auth&, const HttpRequest&, const Json&);

  // No default for the handler, and a bare nullptr matches both constructors: neither compiles.
  consteval Route(std::string_view p, std::string_view m, Open h) : path(p), method(m), open(h) {}
  // `identityKey`: the body member that, when present, must name the token's own user.
  consteval Route(std::string_view p, std::string_view m, Guarded h, std::string_view identityKey = "userId")
      : path(p), method(m), guarded(h), identityKey(identityKey) {}

  std::string_view path;
  std::string_view method;
  Open open = nullptr;
  // Each constructor sets exactly one of open and guarded; handle calls an open handler without
  // any authentication.
  Guarded guarded = nullptr;
  // Empty for open routes. For guarded ones it is the body member checked against the token's
  // user: userId, unless the row names another, as log does with user_id.
  std::string_view identityKey;
};

void Api::cleanup() {
  std::int64_t now = clock_();
  limits_.prune(now);
  // Worked cutoff: with unconfirmedTtl at 24 the cutoff is now minus 86,400,000 ms. Each avatar
  // path releaseUnconfirmed returns is removed from disk.
  std::int64_t cutoff = now - config_.limits.unconfirmedTtl.count() * kHourMs;
  for (const auto& avatar : store_.releaseUnconfirmed(cutoff)) avatars_.remove(avatar);
  auto ended = store_.deleteTokensUnusedSince(now - config_.tokenLifetime.count(), now);
  // The ended token hashes go to signaling_.revokeTokens, skipped when none ended; the log line
  // pluralises, as in "1 login expired" and "3 logins expired".
  if (!ended.empty()) {
    log_.line("api: " + std::to_string(ended.size()) + " login" + (ended.size() == 1 ? "" : "s") + " expired");
    signaling_.revokeTokens(std::move(ended));
  }
}

std::string Api::accountKey(const User& user) {
  // Example: id 42 with createdAt 5000 gives "42.5000".
  return std::to_string(user.id) + "." + std::to_string(user.createdAt);
}

HttpResponse Api::handle(const HttpRequest& req, const std::string& path) {
  static constexpr Route routes[] = {
      {"/users/connect", "POST", &Api::connect},
      {"/users/register", "POST", &Api::registerUser},
      {"/users/validate", "POST", &Api::validate},
      {"/users/update", "POST", &Api::update},
      {"/users/deleteAccount", "POST", &Api::deleteAccount},
      {"/users/requestCallback", "POST", &Api::requestCallback},
      {"/users/contact", "POST", &Api::contact},
      {"/users/log", "POST", &Api::log, "user_id"},
      {"/call-history/history", "GET", &Api::history},
      {"/call-history/clear_history", "POST", &Api::clearHistory},
      {"/turn/credentials", "GET", &Api::turnCredentials},
  };
  const Route* route = nullptr;
  for (const auto& r : routes) {
    // The last row with an equal path wins; the table's paths are distinct, so that is the only
    // match.
    if (path == r.path) route = &r;
  }
  if (!route) return jsonReply(404, "Not found");
  // Path matched but the method differs: a 405 whose Allow header names the row's one method, so
  // GET /users/connect gets Allow: POST.
  if (req.method != route->method) {
    auto r = jsonReply(405, "Method not allowed");
    r.headers.emplace_back("Allow", std::string(route->method));
    return r;
  }

  // GET routes and POSTs with an empty body see an empty object, so handlers can look members up
  // without checks.
  Json body = Json::object();
  if (route->method == "POST" && !req.body.empty()) {
    // With exceptions off, bad JSON yields a discarded value; an array or a bare number is refused
    // too, since handlers read members by name.
    body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return jsonReply(400, "Malformed JSON body");
  }

  // Open routes skip the token check and the identity checks below.
  if (route->open) return (this->*route->open)(req, body);

  // Guarded routes answer 401 before any body check, then 403 when the body names another
  // identity; a null member counts as absent.
  auto auth = authenticate(req);
  if (!auth) return jsonReply(401, "Unauthorized");
  // Whatever identity the body names must be the token's own.
  if (auto id = bodyUserId(body, std::string(route->identityKey).c_str()); id && *id != auth->user.id) {
    return jsonReply(403, "Forbidden");
  }
  if (auto it = body.find("username"); it != body.end() && !it->is_null()) {
    // Compared ignoring case, so "Alice" passes for the user alice; a username that is not a
    // string is refused.
    if (!it->is_string() || !text::equalsIgnoreCase(it->get<std::string>(), auth->user.username)) {
      return jsonReply(403, "Forbidden");
    }
  }
  return (this->*route->guarded)(*auth, req, body);
}

std::optional<Api::Auth> Api::authenticate(const HttpRequest& req) {
  std::string_view header = req.authorization;
  constexpr std::string_view prefix = "Bearer ";
  // Needs "Bearer " in any letter case, followed by something, in a header of at most 300 bytes. A
  // bare "Bearer " (7 bytes) fails the size check.
  if (header.size() <= prefix.size() || header.size() > 300 ||
      !text::equalsIgnoreCase(header.substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  std::string hash = crypto::sha256Hex(trim(std::string(header.substr(prefix.size()))));
  auto row = liveToken(store_, hash, clock_(), config_.tokenLifetime);
  if (!row) return std::nullopt;
  auto user = store_.userById(row->userId);
  // The token must be live at the current clock, and its user must still exist and be confirmed.
  if (!user || !user->confirmed) return std::nullopt;
  return Auth{*user, hash, row->deviceUuid};
}

std::string Api::codeHash(std::int64_t userId, const std::string& code) const {
  // The user id is part of the hashed text, as in "42:123456", so the same digits hash differently
  // for each account.
  return crypto::hmacSha256Hex(codeKey_, std::to_string(userId) + ":" + code);
}

std::optional<std::string> Api::sendCode(const User& user, const std::string& address) {
  const auto& limits = config_.limits;
  std::int64_t now = clock_();
  // Both limits are taken in one call. One is per account, where codeResendInterval, in seconds,
  // also sets the minimum gap between codes; the other is per client address.
  auto verdict = limits_.take({{"code:user:" + accountKey(user), kHourMs, limits.codesPerUserPerHour,
                                limits.codeResendInterval.count() * 1000},
                               {"code:address:" + address, kHourMs, limits.codesPerAddressPerHour}},
                              now);
  if (verdict.kind == RateVerdict::Kind::TooSoon) {
    // The wait is rounded up to whole seconds: a waitMs of 1500 gives "Please wait 2 seconds".
    return "Please wait " + std::to_string((verdict.waitMs + 999) / 1000) + " seconds before asking for another code";
  }
  if (!verdict.allowed()) return std::string("Too many codes requested, please try again later");
  std::string code = crypto::newNumericCode();
  // Only the HMAC of the code is stored, with codeMaxTries tries and an expiry codeTtl seconds
  // ahead; the clear code goes to the mailer alone.
  store_.putCode(user.id, codeHash(user.id, code), now + limits.codeTtl.count() * 1000,
                 limits.codeMaxTries, now);
  mailer_.sendCode({user.username, user.email, code});
  log_.line("api: validation code sent to " + user.username);
  return std::nullopt;
}

HttpResponse Api::connect(const HttpRequest& req, const Json& body) {
  std::string username = trim(str(body, "username"));
  if (username.empty()) return jsonReply(400, "Username is required");
  std::optional<User> user;
  // A name that fails isValidUsername skips the store lookup and gets the same 404 as an unknown
  // name.
  if (text::isValidUsername(username)) user = store_.userByName(username);
  if (!user) return jsonReply(404, "User not found");

  // A live token of this same user rotates the session without a code. A token of another user, or
  // none, falls through to mailing a code.
  if (auto auth = authenticate(req); auth && auth->user.id == user->id) {
    // Rotate: the presented token is retired as the new one is handed out.
    std::string token = crypto::newToken();
    store_.putToken(crypto::sha256Hex(token), user->id, auth->deviceUuid, clock_());
    store_.deleteToken(auth->tokenHash);
    Json data = userData(*user);
    data["deviceUuid"] = auth->deviceUuid;
    return reply(200, Json{{"status", 200}, {"message", "Session refreshed"}, {"token", token}, {"data", data}});
  }

  // A rate-limit refusal becomes a 429 carrying the limiter's text.
  if (auto refusal = sendCode(*user, req.remoteAddress)) return jsonReply(429, *refusal);
  return jsonReply(200, "A validation code was sent to the e-mail address of " + user->username);
}

HttpResponse Api::registerUser(const HttpRequest& req, const Json& body) {
  std::string username = trim(str(body, "username"));
  std::string email = trim(str(body, "email"));
  if (!text::isValidUsername(username)) {
    return jsonReply(400, "Username must be 3 to 16 letters, digits or underscores");
  }
  if (!text::isValidEmail(email)) return jsonReply(400, "Invalid e-mail address");
  std::int64_t now = clock_();
  // Charged before the name check, so attempts that end in "already taken" still use up the
  // address's hourly registrations.
  if (!limits_.take({{"register:address:" + req.remoteAddress, kHourMs, config_.limits.registrationsPerAddressPerHour}}, now)
           .allowed()) {
    return jsonReply(429, "Too many registrations, please try again later");
  }
  // An unconfirmed holder older than unconfirmedTtl is deleted first, which frees its name for
  // this request.
  if (auto holder = store_.userByName(username)) releaseIfStale(*holder);

  auto suggest = [&] {
    Json names = Json::array();
    std::string base = username.substr(0, 12);
    // Makes up to 60 attempts to find 3 free names: the first 20 append a number below 100, later
    // ones a number below 10000, and odd attempts add an underscore. For "alice" this could give
    // alice7, alice_42 or alice1234. With the 12-character base, a form longer than 16 characters
    // is skipped.
    for (int attempt = 0; attempt < 60 && names.size() < 3; ++attempt) {
      std::string raw = crypto::randomBytes(2);
      int n = ((static_cast<unsigned char>(raw[0]) << 8) | static_cast<unsigned char>(raw[1])) %
              (attempt < 20 ? 100 : 10000);
      std::string candidate = (attempt % 2 ? base + "_" : base) + std::to_string(n);
      if (candidate.size() > 16 || !text::isValidUsername(candidate)) continue;
      bool dup = std::any_of(names.begin(), names.end(), [&](const Json& j) {
        return text::equalsIgnoreCase(j.get<std::string>(), candidate);
      });
      // A suggestion is only free at this moment; nothing reserves it.
      if (!dup && !store_.userByName(candidate)) names.push_back(candidate);
    }
    return reply(400, Json{{"status", 400}, {"message", "Username is already taken"}, {"suggestions", names}});
  };
  if (store_.userByName(username)) return suggest();

  std::string avatar;
  // The avatar file is written before any account row exists, so each failure path below removes
  // it.
  if (auto err = storeAvatar(body, avatar)) return jsonReply(400, *err);
  std::optional<std::int64_t> id;
  try {
    id = store_.createUser(username, email, avatar, now);
  } catch (...) {
    avatars_.remove(avatar);  // no account points at it
    throw;
  }
  // When createUser returns no id, the case is answered like a taken name: the file is removed and
  // names are suggested.
  if (!id) {
    avatars_.remove(avatar);
    return suggest();
  }
  // Built from the values just passed to createUser instead of being read back from the store.
  User user{*id, username, email, avatar, false, now};
  log_.line("api: registered " + username);
  std::string message = "Registration successful. A validation code was sent to " + email;
  // A refused code does not undo the registration: the reply still reports success and carries the
  // refusal text.
  if (auto refusal = sendCode(user, req.remoteAddress)) message = "Registration successful. " + *refusal;
  return reply(200, Json{{"status", 200}, {"message", message}, {"data", userData(user)}});
}

HttpResponse Api::validate(const HttpRequest&, const Json& body) {
  std::string username = trim(str(body, "username"));
  std::string code = trim(str(body, "code"));
  std::optional<User> user;
  if (text::isValidUsername(username)) user = store_.userByName(username);
  if (!user) return jsonReply(404, "User not found");
  auto row = store_.code(user->id);
  if (!row) return jsonReply(400, "No validation code is pending. Ask for a new code.");
  // Checks run in order: no code, then expired (reaching expiresAt exactly counts), then no tries
  // left, then the hash.
  if (clock_() >= row->expiresAt) return jsonReply(400, "The validation code has expired. Ask for a new code.");
  if (row->triesLeft <= 0) {
    return jsonReply(400, "Too many wrong attempts: the code no longer works. Ask for a new code.");
  }
  // Hashes are compared in constant time, and each miss stores one fewer try. With 3 tries, wrong
  // answers report 2 attempts left, then 1, then that the code no longer works.
  if (!crypto::constantTimeEqual(codeHash(user->id, code), row->hash)) {
    int left = row->triesLeft - 1;
    store_.setCodeTries(user->id, left);
    if (left <= 0) return jsonReply(400, "Wrong code. Too many wrong attempts: the code no longer works. Ask for a new code.");
    return jsonReply(400, "Wrong code. " + std::to_string(left) + (left == 1 ? " attempt" : " attempts") + " left.");
  }
  // Success deletes the code so it cannot be reused, confirms the account and issues a first token
  // with a fresh device id.
  store_.deleteCode(user->id);
  store_.confirmUser(user->id);
  std::string token = crypto::newToken();
  std::string deviceUuid = crypto::newUuid();
  store_.putToken(crypto::sha256Hex(token), user->id, deviceUuid, clock_());
  log_.line("api: " + user->username + " validated");
  Json data = userData(*user);
  data["deviceUuid"] = deviceUuid;
  return reply(200, Json{{"status", 200}, {"message", "Validation successful"}, {"token", token}, {"data", data}});
}

std::optional<std::string> Api::storeAvatar(const Json& body, std::string& publicPath) {
  auto it = body.find("avatar");
  // An absent, null or empty avatar is no error and leaves publicPath untouched, so callers read
  // an empty path as no picture.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::string("Avatar must be Base64 text");
  const std::string& encoded = it->get_ref<const std::string&>();
  if (encoded.empty()) return std::nullopt;
  // A cheap bound before decoding: Base64 takes 4 characters per 3 bytes, plus 8 characters of
  // slack. A maxAvatarBytes of 300000 allows 400008 characters, and the decoded size is checked
  // exactly after.
  if (encoded.size() > config_.limits.maxAvatarBytes / 3 * 4 + 8) return std::string("Avatar is too large");
  auto bytes = crypto::base64Decode(encoded);
  if (!bytes) return std::string("Avatar must be Base64 text");
  if (bytes->size() > config_.limits.maxAvatarBytes) return std::string("Avatar is too large");
  auto kind = checkImage(*bytes, config_.limits.maxAvatarSide);
  if (!kind) return std::string("Avatar must be a JPEG or PNG image");
  // Only an image checkImage accepts under maxAvatarSide is written, with the kind it reported.
  publicPath = avatars_.save(*bytes, *kind);
  return std::nullopt;
}

HttpResponse Api::update(const Auth& auth, const HttpRequest&, const Json& body) {
  std::string avatar;
  if (auto err = storeAvatar(body, avatar)) return jsonReply(400, *err);
  // Only the avatar can change here, so a body without one is an error.
  if (avatar.empty()) return jsonReply(400, "Avatar is required");
  try {
    store_.setAvatar(auth.user.id, avatar);
  } catch (...) {
    avatars_.remove(avatar);  // the account keeps its old picture
    throw;
  }
  // The old file is removed only after the store points at the new one.
  avatars_.remove(auth.user.avatar);
  User user = auth.user;
  user.avatar = avatar;
  return reply(200, Json{{"status", 200}, {"message", "Profile updated"}, {"data", userData(user)}});
}

HttpResponse Api::deleteAccount(const Auth& auth, const HttpRequest&, const Json&) {
  // Gone from the store first: a registration that looks the account up after the connections
  // are dropped finds nothing, and one that looked it up before is refused by every hub.
  avatars_.remove(store_.deleteUser(auth.user.id));
  signaling_.disconnectUser(auth.user.id);
  log_.line("api: deleted account " + auth.user.username);
  return jsonReply(200, "Account deleted");
}

HttpResponse Api::requestCallback(const Auth& auth, const HttpRequest&, const Json& body) {
  std::string recipient = trim(str(body, "recipientUsername"));
  std::string title = str(body, "title");
  std::string message = trim(str(body, "body"));
  // utf8Length is negative for text that is not valid UTF-8, which is refused like an over-long
  // message; the limit counts characters, not bytes.
  long chars = text::utf8Length(message);
  if (message.empty() || chars < 0 || chars > static_cast<long>(config_.limits.maxCallbackBodyChars)) {
    return jsonReply(400, "The message must be 1 to " + std::to_string(config_.limits.maxCallbackBodyChars) + " characters");
  }
  long titleChars = text::utf8Length(title);
  if (titleChars < 0 || titleChars > static_cast<long>(kMaxTitleChars)) return jsonReply(400, "The title is too long");
  std::optional<User> target;
  if (text::isValidUsername(recipient)) target = store_.userByName(recipient);
  if (!target || !target->confirmed) return jsonReply(404, "User not found");
  if (target->id == auth.user.id) return jsonReply(400, "You cannot ask yourself for a callback");
  // Charged only after the recipient checks pass, so an unknown or self-addressed target costs
  // nothing.
  if (!limits_.take({{"callback:user:" + accountKey(auth.user), kHourMs, config_.limits.callbacksPerUserPerHour}}, clock_())
           .allowed()) {
    return jsonReply(429, "Too many callback requests, please try again later");
  }
  Json payload{{"type", "call"}, {"username", auth.user.username}};
  if (!auth.user.avatar.empty()) payload["avatar"] = auth.user.avatar;
  Json push{{"type", "push"}, {"title", title}, {"body", message}, {"payload", payload}};
  std::string text = push.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Delivered at once when the recipient has a registered connection; otherwise the same JSON text
  // is queued in the store. Both cases answer 200.
  if (signaling_.deliver(target->id, text)) return jsonReply(200, "Callback request delivered");
  store_.queuePush(target->id, text, clock_());
  return jsonReply(200, "Callback request will be delivered when " + target->username + " is online");
}

HttpResponse Api::contact(const Auth& auth, const HttpRequest&, const Json& body) {
  std::string message = trim(str(body, "message"));
  long chars = text::utf8Length(message);
  // Counted in UTF-8 characters after trimming; whitespace alone counts as empty.
  if (message.empty() || chars < 0 || chars > static_cast<long>(kMaxContactChars)) {
    return jsonReply(400, "The message must be 1 to " + std::to_string(kMaxContactChars) + " characters");
  }
  store_.addContactMessage(auth.user.id, message, clock_());
  return jsonReply(200, "Message received");
}

HttpResponse Api::log(const Auth& auth, const HttpRequest&, const Json& body) {
  std::string message = str(body, "message");
  // Checked before the cut: an over-long message is shortened, not refused.
  if (message.empty()) return jsonReply(400, "Message is required");
  // Cut whole characters only: a cut inside one would make valid text look malformed.
  if (message.size() > kMaxLogBytes) message.resize(text::utf8Prefix(message, kMaxLogBytes).size());
  if (text::utf8Length(message) < 0) return jsonReply(400, "Message must be UTF-8 text");
  std::string type = str(body, "type");
  // A missing type, or one over 16 bytes, becomes INFO.
  if (type.empty() || type.size() > 16) type = "INFO";
  // maxLogRowsPerUser goes to the store with each line.
  store_.addLogLine(auth.user.id, type, message, clock_(), config_.limits.maxLogRowsPerUser);
  return jsonReply(200, "Logged");
}

HttpResponse Api::history(const Auth& auth, const HttpRequest& req, const Json&) {
  int limit = 50;
  int offset = 0;
  if (queryHas(req.query, "limit")) {
    auto v = queryInt(req.query, "limit");
    if (!v || *v < 1) return jsonReply(400, "Invalid limit");
    // The limit defaults to 50 and is clamped to 100, so ?limit=500 reads 100; limit=0 or
    // offset=-1 gives 400.
    limit = std::min(*v, 100);
  }
  if (queryHas(req.query, "offset")) {
    auto v = queryInt(req.query, "offset");
    if (!v || *v < 0) return jsonReply(400, "Invalid offset");
    offset = *v;
  }
  // Read after the entries the hub has queued for this user (a call that just ended), not beside them.
  return HttpResponse::after(userWorkKey(auth.user.id), [this, userId = auth.user.id, limit, offset] {
    Json entries = Json::array();
    for (const auto& row : store_.history(userId, limit, offset)) {
      entries.push_back(Json{{"username", row.username},
                             {"lastCallTime", text::isoUtc(row.lastCallTime)},
                             {"wasAnswered", row.wasAnswered},
                             {"avatarPath", row.avatar.empty() ? Json() : Json(row.avatar)}});
    }
    return reply(200, Json{{"status", 200}, {"message", "OK"}, {"data", {{"history", entries}}}});
  });
}

HttpResponse Api::clearHistory(const Auth& auth, const HttpRequest&, const Json&) {
  // Runs directly, not queued under userWorkKey as the history read is.
  store_.clearHistory(auth.user.id);
  return jsonReply(200, "Call history cleared");
}

HttpResponse Api::turnCredentials(const Auth& auth, const HttpRequest&, const Json&) {
  return turn::credentialsReply(config_.turn, auth.user.username, clock_());
}

void Api::releaseIfStale(const User& user) {
  // Keeps confirmed accounts and those created within unconfirmedTtl hours. With 24 hours, one
  // created 25 hours ago is deleted along with its avatar file.
  if (user.confirmed || user.createdAt >= clock_() - config_.limits.unconfirmedTtl.count() * kHourMs) return;
  avatars_.remove(store_.deleteUser(user.id));
  log_.line("api: released the unconfirmed name " + user.username);
}

}  // namespace tavrello::server

/*
 * Turns command-line flags and TAVRELLO_* environment variables into a Config, or into a help,
 * version or error result. parseOptions first seeds a map, keyed by flag name, from the
 * environment variable of each kFlags entry. Command-line values then overwrite those entries.
 * Each flag is then validated and applied in a fixed order, and the first failure returns its
 * error text. The SMTP password and TURN secret come only from their environment variables or
 * files, with the file read last. A database URI given on the command line may not carry a
 * password.
 */
#include "core/options.h"

#include "cluster/redis_client.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "store/pg_store.h"

namespace tavrello::server {

namespace {

// Pairs a command-line flag with the environment variable that may supply it instead.
struct Flag {
  const char* name;
  const char* env;
};

// Only flags listed here are accepted. Each entry's variable is also the only way that flag can
// come from the environment.
constexpr Flag kFlags[] = {
    {"--listen", "TAVRELLO_LISTEN"},         {"--data-dir", "TAVRELLO_DATA_DIR"},
    {"--public-url", "TAVRELLO_PUBLIC_URL"}, {"--mail", "TAVRELLO_MAIL"},
    {"--hang-time", "TAVRELLO_HANG_TIME"},   {"--tls-cert", "TAVRELLO_TLS_CERT"},
    {"--tls-key", "TAVRELLO_TLS_KEY"},       {"--smtp-url", "TAVRELLO_SMTP_URL"},
    {"--smtp-user", "TAVRELLO_SMTP_USER"},   {"--smtp-from", "TAVRELLO_SMTP_FROM"},
    {"--smtp-password-file", "TAVRELLO_SMTP_PASSWORD_FILE"},
    {"--turn-secret-file", "TAVRELLO_TURN_SECRET_FILE"}, {"--turn-url", "TAVRELLO_TURN_URL"},
    {"--database", "TAVRELLO_DATABASE"},     {"--database-pool", "TAVRELLO_DATABASE_POOL"},
    {"--trusted-proxy", "TAVRELLO_TRUSTED_PROXY"},
    {"--threads", "TAVRELLO_THREADS"},       {"--redis", "TAVRELLO_REDIS"},
    {"--token-lifetime", "TAVRELLO_TOKEN_LIFETIME"}, {"--login-timeout", "TAVRELLO_LOGIN_TIMEOUT"},
    {"--max-connections-per-address", "TAVRELLO_MAX_CONNECTIONS_PER_ADDRESS"},
};

// A whole decimal number in [low, high].
bool parseInt(const std::string& text, int low, int high, int& out) {
  // from_chars must consume the whole text, so "12x", " 5" and "+5" fail. A value too large for
  // int fails via ec, and "-1" passes only if low allows it.
  int n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n < low || n > high) return false;
  out = n;
  return true;
}

bool parseListen(const std::string& text, Config& cfg) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The closing bracket must be followed directly by ':' and at least the start of a port.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return false;
  }
  cfg.listenHost = host;
  cfg.listenPort = static_cast<std::uint16_t>(value);
  return true;
}

// A password inside a URI given as a flag would show in every process listing.
bool hasPassword(const std::string& uri) {
  auto scheme = uri.find("://");
  if (scheme == std::string::npos) return false;
  auto at = uri.find('@', scheme + 3);
  auto slash = uri.find('/', scheme + 3);
  // No '@', or an '@' only after the path starts, means there is no userinfo, so only the
  // parameter form is checked.
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) {
    return uri.find("password=") != std::string::npos;
  }
  return uri.substr(scheme + 3, at - scheme - 3).find(':') != std::string::npos ||
         uri.find("password=") != std::string::npos;
}

}  // namespace

const char* usageText() {
  return "usage: tavrello-server [options]\n"
         "  --listen HOST:PORT        address to serve on (127.0.0.1:8080; port 0 picks one)\n"
         "  --data-dir DIR            database, avatars and keys (./data)\n"
         "  --public-url URL          address of this server as users reach it\n"
         "  --mail log|smtp           where validation codes go (log)\n"
         "  --hang-time SECONDS       heartbeat interval given to clients (30)\n"
         "  --tls-cert FILE --tls-key FILE   serve HTTPS/WSS\n"
         "  --smtp-url URL --smtp-user USER --smtp-from ADDRESS --smtp-password-file FILE\n"
         "  --turn-secret-file FILE --turn-url URL[,URL]   hand out TURN relay credentials\n"
         "  --database URL            postgres://USER@HOST:PORT/DB (default: SQLite in the data dir);\n"
         "                            the password comes from PGPASSWORD or PGPASSFILE\n"
         "  --database-pool N         threads for the store and avatar pictures, and as many\n"
         "                            PostgreSQL connections (4)\n"
         "  --trusted-proxy ADDRESS   reverse proxy whose X-Real-IP header names the client\n"
         "  --threads N               network threads (one per core)\n"
         "  --redis URL               redis://HOST:PORT or unix:///PATH: several nodes on one store\n"
         "                            (presence, calls and rate limits shared by every node)\n"
         "  --token-lifetime DAYS     a login unused this long ends; each use starts it again (90)\n"
         "  --login-timeout SECONDS   a WebSocket that has not logged in by then is closed (30)\n"
         "  --max-connections-per-address N   open connections of one client address (1000;\n"
         "                            0: no cap; this machine's own addresses are not counted)\n"
         "  --help                    this text\n"
         "  --version                 the version of this server\n"
         "Each flag may instead come from the environment variable shown by its name\n"
         "(TAVRELLO_LISTEN, TAVRELLO_DATA_DIR, ...). The SMTP password is read from\n"
         "TAVRELLO_SMTP_PASSWORD or the password file, never from the command line;\n"
         "the TURN secret likewise from TAVRELLO_TURN_SECRET or the secret file.\n";
}

// Returns at the first problem, so only one error is reported per run.
std::variant<Config, HelpRequested, VersionRequested, std::string> parseOptions(
    const std::vector<std::string>& args, const EnvLookup& env) {
  std::map<std::string, std::string> values;
  bool databaseFromCommandLine = false;
  for (const auto& f : kFlags) {
    // A variable set to an empty string is treated as unset.
    if (const char* v = env(f.env); v && *v) values[f.name] = v;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Help and version win as soon as they are reached, but an error in an earlier argument is
    // returned first.
    if (arg == "--help" || arg == "-h") return HelpRequested{};
    if (arg == "--version") return VersionRequested{};
    std::string value;
    bool inlineValue = false;
    // Splits at the first '=', so a value may itself contain '='. "--threads=" yields an empty
    // value that the later range check rejects.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    bool known = false;
    for (const auto& f : kFlags) known = known || arg == f.name;
    // The secret-bearing flags are refused before the unknown-flag check, so they get an
    // explanation rather than "unknown option".
    if (arg == "--turn-secret") return std::string("the TURN secret is only read from TAVRELLO_TURN_SECRET or --turn-secret-file");
    if (arg == "--smtp-password") return std::string("the SMTP password is only read from TAVRELLO_SMTP_PASSWORD or --smtp-password-file");
    if (!known) return "unknown option " + arg;
    if (!inlineValue) {
      if (i + 1 >= args.size()) return "missing value for " + arg;
      // The next argument is taken as the value even if it starts with "--".
      value = args[++i];
    }
    // Remembers the source because the password rule below applies only to a command-line value. A
    // later repetition of any flag overwrites the earlier one.
    if (arg == "--database") databaseFromCommandLine = true;
    values[arg] = value;
  }

  Config cfg;
  // Returns a pointer into values, or nullptr when neither the environment nor the command line
  // gave the flag.
  auto get = [&](const char* name) -> const std::string* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  };
  if (auto v = get("--listen"); v && !parseListen(*v, cfg)) return "invalid --listen " + *v;
  if (auto v = get("--data-dir")) cfg.dataDir = *v;
  if (auto v = get("--public-url")) cfg.publicUrl = *v;
  if (auto v = get("--trusted-proxy")) {
    boost::system::error_code bad;
    auto a = boost::asio::ip::make_address(*v, bad);
    if (bad) return "invalid --trusted-proxy " + *v + " (an IP address)";
    // Stores the parsed address's canonical text, not the text as typed.
    cfg.trustedProxy = a.to_string();
  }
  if (auto v = get("--database")) {
    // An empty value is allowed and leaves SQLite in use. Any other value must be a PostgreSQL
    // URI, and it goes through PgStore::redact before it is placed in the error text.
    if (!v->empty() && !isPostgresUri(*v)) return "invalid --database " + PgStore::redact(*v) + " (postgres://…)";
    cfg.database = *v;
  }
  if (databaseFromCommandLine && hasPassword(cfg.database)) {
    return std::string("a database password is only read from TAVRELLO_DATABASE, PGPASSWORD or PGPASSFILE");
  }
  if (auto v = get("--database-pool")) {
    int n = -1;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // Pool size must be 1 to 64; leading signs, spaces or trailing text fail.
    if (ec != std::errc() || p != v->data() + v->size() || n < 1 || n > 64) return "invalid --database-pool " + *v;
    cfg.databasePoolSize = n;
  }
  if (auto v = get("--hang-time")) {
    int n = -1;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size() || n < 1 || n > 3600) return "invalid --hang-time " + *v;
    cfg.hangTimeSeconds = n;
  }
  if (auto v = get("--mail")) {
    if (*v == "log") {
      cfg.mail = MailMode::Log;
    } else if (*v == "smtp") {
      cfg.mail = MailMode::Smtp;
    } else {
      return "invalid --mail " + *v + " (log or smtp)";
    }
  }
  if (auto v = get("--threads")) {
    int n = -1;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The flag accepts 1 to 64 only. The Config default of 0 (one thread per core) is reached by
    // leaving the flag out.
    if (ec != std::errc() || p != v->data() + v->size() || n < 1 || n > 64) return "invalid --threads " + *v;
    cfg.threads = n;
  }
  if (auto v = get("--token-lifetime")) {
    int days = 0;
    if (!parseInt(*v, 1, 3650, days)) return "invalid --token-lifetime " + *v + " (days, 1 to 3650)";
    // 3650 days times 24 is 87 600 hours, well within range.
    cfg.tokenLifetime = std::chrono::hours(24LL * days);
  }
  if (auto v = get("--login-timeout")) {
    int seconds = 0;
    if (!parseInt(*v, 1, 3600, seconds)) return "invalid --login-timeout " + *v + " (seconds, 1 to 3600)";
    cfg.loginTimeout = std::chrono::seconds(seconds);
  }
  if (auto v = get("--max-connections-per-address")) {
    int n = 0;
    // 0 is accepted and means no per-address cap.
    if (!parseInt(*v, 0, 1000000, n)) return "invalid --max-connections-per-address " + *v;
    cfg.limits.connectionsPerAddress = n;
  }
  if (auto v = get("--redis")) {
    if (!parseRedisUrl(*v)) return "invalid --redis " + *v + " (redis://HOST:PORT or unix:///PATH)";
    cfg.redisUrl = *v;
  }
  if (auto v = get("--tls-cert")) cfg.tlsCertFile = *v;
  if (auto v = get("--tls-key")) cfg.tlsKeyFile = *v;
  // Both files or neither; one without the other is an error.
  if (cfg.tlsCertFile.empty() != cfg.tlsKeyFile.empty()) return std::string("--tls-cert and --tls-key go together");
  if (auto v = get("--smtp-url")) cfg.smtp.url = *v;
  if (auto v = get("--smtp-user")) cfg.smtp.user = *v;
  if (auto v = get("--smtp-from")) cfg.smtp.from = *v;
  // The environment password is applied first, so a password file given as well replaces it.
  if (const char* pw = env("TAVRELLO_SMTP_PASSWORD"); pw && *pw) cfg.smtp.password = pw;
  if (auto v = get("--smtp-password-file")) {
    std::ifstream in(*v);
    if (!in) return "cannot read " + *v;
    std::string pw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    cfg.smtp.password = pw;
  }
  if (const char* secret = env("TAVRELLO_TURN_SECRET"); secret && *secret) cfg.turn.secret = secret;
  if (auto v = get("--turn-secret-file")) {
    std::ifstream in(*v);
    if (!in) return "cannot read " + *v;
    std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    // Unlike the SMTP password, an empty TURN secret file is an error, since an empty secret means
    // no TURN is offered.
    if (secret.empty()) return "the TURN secret file " + *v + " is empty";
    cfg.turn.secret = secret;
  }
  if (auto v = get("--turn-url")) {
    // A comma-separated list in which empty items are skipped. "turn:a:3478,,turns:b:5349," yields
    // two URLs. rfind(prefix, 0) tests whether the item starts with that prefix.
    std::string_view rest = *v;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string url(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (url.empty()) continue;
      if (url.rfind("turn:", 0) != 0 && url.rfind("turns:", 0) != 0) return "invalid --turn-url " + url;
      cfg.turn.urls.push_back(url);
    }
  }
  // Checked after every setting, so SMTP values from either source satisfy it.
  if (cfg.mail == MailMode::Smtp && (cfg.smtp.url.empty() || cfg.smtp.from.empty())) {
    return std::string("--mail smtp needs --smtp-url and --smtp-from");
  }
  return cfg;
}

}  // namespace tavrello::server

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrello::server {

// Abuse limits. Defaults suit a small public deployment; tests shrink or widen them.
struct Limits {
  std::size_t maxBodyBytes = 2 * 1024 * 1024;     // a Base64 avatar is the largest legitimate body
  std::size_t maxAvatarBytes = 1024 * 1024;       // decoded image bytes
  int maxAvatarSide = 2048;                       // pixels, checked before decoding the pixels
  std::size_t maxFrameBytes = 64 * 1024;          // an SDP offer is a few kilobytes
  std::size_t maxQueuedBytes = 4 * 1024 * 1024;   // outgoing backlog of one WebSocket before it is dropped
  double wsMessagesPerSecond = 50;                // ICE candidates arrive in bursts
  double wsBurst = 200;
  std::chrono::seconds codeTtl{600};
  int codeMaxTries = 5;
  std::chrono::seconds codeResendInterval{30};
  int codesPerUserPerHour = 5;
  int codesPerAddressPerHour = 30;
  int registrationsPerAddressPerHour = 10;
  int callbacksPerUserPerHour = 30;
  // Open connections (HTTP and WebSocket) from one client address; 0: no cap. Connections from
  // this machine itself (127.0.0.0/8, ::1: a local proxy, probes, load tests) are not counted
  // unless `capLoopback` is set.
  int connectionsPerAddress = 1000;
  bool capLoopback = false;
  std::chrono::hours unconfirmedTtl{24};
  std::size_t maxLogRowsPerUser = 1000;
  std::size_t maxCallbackBodyChars = 140;
};

enum class MailMode { Log, Smtp };

struct SmtpSettings {
  std::string url;        // smtp://host:587 (STARTTLS required) or smtps://host:465
  std::string user;
  std::string password;   // only ever from the environment or a file
  std::string from;
};

// Relay credentials handed to logged-in users; no secret means no TURN is offered.
struct TurnSettings {
  std::string secret;              // shared with the TURN server; only from the environment or a file
  std::vector<std::string> urls;   // "turn:host:port", as clients reach the TURN server
  std::chrono::seconds ttl{86400};
};

struct Config {
  std::string listenHost = "127.0.0.1";
  std::uint16_t listenPort = 8080;  // 0 picks a free port
  std::filesystem::path dataDir = "data";
  // Empty: SQLite in dataDir. postgres://…: PostgreSQL (password from PGPASSWORD or PGPASSFILE).
  std::string database;
  // Threads for the store and avatar pictures, and as many PostgreSQL connections.
  int databasePoolSize = 4;
  // Longest a request may wait for a slow or unreachable database, and longest a SIGTERM drain
  // waits for requests in flight.
  std::chrono::milliseconds databaseTimeout{3000};
  std::chrono::milliseconds drainTimeout{10000};
  std::string publicUrl;            // empty: http://<listen address>
  // The reverse proxy's address: its X-Real-IP header names the client (rate limits, logs).
  std::string trustedProxy;
  int hangTimeSeconds = 30;
  // Silence after which a WebSocket is dropped; zero means two heartbeats.
  std::chrono::milliseconds idleTimeout{0};
  // A WebSocket that has not logged in ("register") this long after it opened is closed.
  std::chrono::milliseconds loginTimeout{30000};
  // A login token unused this long stops working; every use starts the time again.
  std::chrono::milliseconds tokenLifetime{std::chrono::hours(24 * 90)};
  // A call nobody answers is ended by the server after this long (clients give up sooner).
  std::chrono::milliseconds ringTimeout{60000};
  // An accepted call that never reports itself established is forgotten after this long.
  std::chrono::milliseconds setupTimeout{120000};
  std::chrono::milliseconds sweepInterval{1000};
  // Housekeeping of rate-limit memory and stale unconfirmed accounts.
  std::chrono::milliseconds cleanupInterval{60000};
  // Network threads; 0: one per core. The hub runs on the first; the store and avatar pictures
  // on `databasePoolSize` threads of their own.
  int threads = 0;
  // redis://host:port or unix:///path: nodes sharing one store meet there for presence and calls.
  std::string redisUrl;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  MailMode mail = MailMode::Log;
  SmtpSettings smtp;
  TurnSettings turn;
  Limits limits;

  std::chrono::milliseconds effectiveIdleTimeout() const {
    if (idleTimeout.count() > 0) return idleTimeout;
    return std::chrono::milliseconds(2LL * hangTimeSeconds * 1000 + 5000);
  }
};

}  // namespace tavrello::server

/*
 * Gives each test process one PostgreSQL cluster: either an external one named by TAVRELLO_TEST_PG
 * or one started through a helper script under the test scratch directory. shared() decides once,
 * under std::call_once, and caches either the cluster or the reason it could not be had, so every
 * later caller gets the same answer. createDatabase then hands each test its own randomly named
 * database, uri builds connection strings for it, and serverBackends lists a database's server
 * connections. A gtest environment stops a cluster this process started when the run ends; an
 * external cluster is never stopped, because its handle stays empty.
 */
#include "pg_cluster.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "util/crypto.h"

namespace tavrello::server::test {

namespace {

// Wraps a string in single quotes for the shell; each ' inside becomes '\'', so it's turns into
// 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Set at most once, inside call_once; g_failure holds the reason when no cluster could be had.
std::unique_ptr<PgCluster> g_cluster;
std::string g_failure;
std::once_flag g_once;

class StopAtExit : public ::testing::Environment {
 public:
  // Stops only a cluster this process started; stop() returns early for an external one.
  void TearDown() override {
    if (g_cluster) g_cluster->stop();
  }
};
// Registered during static initialization, so the environment is in place before tests run; gtest
// takes ownership of it.
[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new StopAtExit);

}  // namespace

PgCluster* PgCluster::shared(std::string* why) {
  std::call_once(g_once, [] {
    std::unique_ptr<PgCluster> c(new PgCluster);
    // The external cluster's directory is read from the first line of <TAVRELLO_TEST_PG>.where,
    // and it counts only if its data folder exists.
    if (const char* dir = std::getenv("TAVRELLO_TEST_PG"); dir && *dir) {
      std::ifstream where(std::string(dir) + ".where");
      std::string line;
      if (!std::getline(where, line) || !std::filesystem::exists(std::filesystem::path(line) / "data")) {
        g_failure = std::string("the shared test cluster at ") + dir + " is not running";
        return;
      }
      c->dir_ = line;
    } else {
      if (!std::filesystem::exists(std::string(TAVRELLO_PG_BIN) + "/initdb")) {
        g_failure = "PostgreSQL is not installed (" TAVRELLO_PG_BIN "/initdb)";
        return;
      }
      // The process id in the handle keeps concurrent test processes apart under the scratch
      // directory.
      c->handle_ = std::filesystem::path(TAVRELLO_TEST_SCRATCH) / ("pg-" + std::to_string(::getpid()));
      std::filesystem::create_directories(c->handle_.parent_path());
      std::string cmd = "TAVRELLO_PG_BIN=" + quote(TAVRELLO_PG_BIN) + " bash " + quote(TAVRELLO_PG_SCRIPT) +
                        " start " + quote(c->handle_.string());
      if (std::system(cmd.c_str()) != 0) {
        g_failure = "could not start a PostgreSQL cluster (" + cmd + ")";
        return;
      }
      std::ifstream where(c->handle_.string() + ".where");
      std::string line;
      std::getline(where, line);
      c->dir_ = line;
    }
    // g_cluster is set only on success, so every failure path leaves it null and records a reason.
    g_cluster = std::move(c);
  });
  // Later callers get the same cached reason, since call_once never runs the lambda again.
  if (!g_cluster && why) *why = g_failure;
  return g_cluster.get();
}

std::string PgCluster::uri(const std::string& database) const {
  // With an empty host in the authority and a host= directory, libpq connects through the unix
  // socket in that directory.
  return "postgresql://tavrello@/" + database + "?host=" + dir_.string();
}

std::string PgCluster::createDatabase() {
  // Random: several test processes share one cluster.
  std::string name = "t" + crypto::toHex(crypto::randomBytes(8));
  // Connects to the maintenance database "postgres", since the new database does not exist yet.
  PGconn* pg = PQconnectdb(uri("postgres").c_str());
  if (PQstatus(pg) != CONNECTION_OK) {
    std::string err = PQerrorMessage(pg);
    PQfinish(pg);
    throw std::runtime_error("cannot reach the test cluster: " + err);
  }
  // The name is ours (hex digits): no outside text reaches this statement.
  PGresult* r = PQexec(pg, ("CREATE DATABASE " + name + " TEMPLATE template0").c_str());
  // The error text is copied before PQclear frees the result.
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string err = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(pg);
  if (!ok) throw std::runtime_error("CREATE DATABASE failed: " + err);
  return uri(name);
}

std::string PgCluster::databaseOf(const std::string& uri) {
  const auto start = uri.find("@/") + 2;
  return uri.substr(start, uri.find('?') - start);
}

// The application_name filter keeps only server connections. A failed connection yields an empty
// list.
std::vector<int> PgCluster::serverBackends(const std::string& database) const {
  std::vector<int> pids;
  PGconn* pg = PQconnectdb(uri("postgres").c_str());
  if (PQstatus(pg) == CONNECTION_OK) {
    const char* values[] = {database.c_str()};
    PGresult* r = PQexecParams(pg,
                               "SELECT pid FROM pg_stat_activity WHERE datname = $1 "
                               "AND application_name = 'tavrello-server'",
                               1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) pids.push_back(std::atoi(PQgetvalue(r, i, 0)));
    }
    PQclear(r);
  }
  PQfinish(pg);
  return pids;
}

void PgCluster::stop() {
  if (handle_.empty()) return;
  std::string cmd = "TAVRELLO_PG_BIN=" + quote(TAVRELLO_PG_BIN) + " bash " + quote(TAVRELLO_PG_SCRIPT) + " stop " +
                    quote(handle_.string());
  // The handle is cleared before the command runs, so a second stop, such as from the destructor,
  // does nothing.
  handle_.clear();
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

// Stopping in the destructor also covers a cluster still running when g_cluster is destroyed.
PgCluster::~PgCluster() { stop(); }

}  // namespace tavrello::server::test

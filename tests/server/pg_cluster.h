#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavrello::server::test {

// A throwaway PostgreSQL cluster reachable only through a Unix socket (pg-cluster.sh). Under
// CTest one cluster serves every test process (TAVRELLO_TEST_PG names its folder); a test binary
// run on its own starts a private one and stops it at exit.
class PgCluster {
 public:
  // nullptr, with the reason in `why`, when no cluster can be had.
  static PgCluster* shared(std::string* why = nullptr);

  // A fresh empty database; returns its URI.
  std::string createDatabase();
  std::string uri(const std::string& database) const;
  static std::string databaseOf(const std::string& uri);
  // Process ids of the backends serving tavrello-server connections to the database.
  std::vector<int> serverBackends(const std::string& database) const;
  const std::filesystem::path& socketDir() const { return dir_; }

  void stop();
  ~PgCluster();

 private:
  PgCluster() = default;

  std::filesystem::path dir_;     // socket folder
  std::filesystem::path handle_;  // what pg-cluster.sh was given, when we own the cluster
};

}  // namespace tavrello::server::test

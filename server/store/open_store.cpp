/*
 * Picks the store the settings name and, when metrics are wanted, wraps it so every call is timed
 * and its failures counted. openStore builds SQLite for an empty address or PostgreSQL for a
 * postgres URI, and throws StoreError for anything else. MeteredStore forwards each Store method
 * unchanged to the store it owns, routing every call except engine() through run, which measures
 * the call's duration and counts any exception before passing it on. The wrapper holds the Metrics
 * only by reference, so the Metrics must outlive the returned store.
 */
#include <chrono>
#include <utility>

#include "core/metrics.h"
#include "store/pg_store.h"
#include "store/sqlite_store.h"
#include "store/store.h"

namespace tavrello::server {

namespace {

// Times every call of the store underneath and counts its failures.
class MeteredStore final : public Store {
 public:
  MeteredStore(std::unique_ptr<Store> inner, Metrics& metrics) : inner_(std::move(inner)), metrics_(metrics) {}

  // engine() skips run, so a name lookup for logs is neither timed nor counted.
  std::string_view engine() const override { return inner_->engine(); }
  void ping() override { run([&] { inner_->ping(); }); }

  std::optional<User> userByName(std::string_view a) override { return run([&] { return inner_->userByName(a); }); }
  std::optional<User> userById(std::int64_t a) override { return run([&] { return inner_->userById(a); }); }
  std::optional<std::int64_t> createUser(std::string_view a, std::string_view b, std::string_view c,
                                         std::int64_t d) override {
    return run([&] { return inner_->createUser(a, b, c, d); });
  }
  void confirmUser(std::int64_t a) override { run([&] { inner_->confirmUser(a); }); }
  void setAvatar(std::int64_t a, std::string_view b) override { run([&] { inner_->setAvatar(a, b); }); }
  std::vector<std::string> releaseUnconfirmed(std::int64_t a) override {
    return run([&] { return inner_->releaseUnconfirmed(a); });
  }
  std::string deleteUser(std::int64_t a) override { return run([&] { return inner_->deleteUser(a); }); }
  void putCode(std::int64_t a, std::string_view b, std::int64_t c, int d, std::int64_t e) override {
    run([&] { inner_->putCode(a, b, c, d, e); });
  }
  std::optional<CodeRow> code(std::int64_t a) override { return run([&] { return inner_->code(a); }); }
  void setCodeTries(std::int64_t a, int b) override { run([&] { inner_->setCodeTries(a, b); }); }
  void deleteCode(std::int64_t a) override { run([&] { inner_->deleteCode(a); }); }
  void putToken(std::string_view a, std::int64_t b, std::string_view c, std::int64_t d) override {
    run([&] { inner_->putToken(a, b, c, d); });
  }
  std::optional<TokenRow> token(std::string_view a) override { return run([&] { return inner_->token(a); }); }
  void deleteToken(std::string_view a) override { run([&] { inner_->deleteToken(a); }); }
  void touchToken(std::string_view a, std::int64_t b) override { run([&] { inner_->touchToken(a, b); }); }
  std::vector<std::string> deleteTokensUnusedSince(std::int64_t a, std::int64_t b) override {
    return run([&] { return inner_->deleteTokensUnusedSince(a, b); });
  }
  void recordCall(std::int64_t a, std::string_view b, std::int64_t c, bool d) override {
    run([&] { inner_->recordCall(a, b, c, d); });
  }
  std::vector<HistoryRow> history(std::int64_t a, int b, int c) override {
    return run([&] { return inner_->history(a, b, c); });
  }
  void clearHistory(std::int64_t a) override { run([&] { inner_->clearHistory(a); }); }
  void queuePush(std::int64_t a, std::string_view b, std::int64_t c) override {
    run([&] { inner_->queuePush(a, b, c); });
  }
  std::vector<QueuedPush> takePushes(std::int64_t a) override { return run([&] { return inner_->takePushes(a); }); }
  void addContactMessage(std::int64_t a, std::string_view b, std::int64_t c) override {
    run([&] { inner_->addContactMessage(a, b, c); });
  }
  void addLogLine(std::int64_t a, std::string_view b, std::string_view c, std::int64_t d, std::size_t e) override {
    run([&] { inner_->addLogLine(a, b, c, d, e); });
  }

 private:
  // The return type follows the lambda, so one template serves both the void forwards and the
  // value-returning ones; `return f();` is valid C++ even when f returns void.
  template <class F>
  auto run(F&& f) -> decltype(f()) {
    const auto start = std::chrono::steady_clock::now();
    // Latency is recorded in a destructor so it is observed on the normal return and on the
    // exception path alike, after the catch block has counted the error.
    struct Observe {
      Metrics& m;
      std::chrono::steady_clock::time_point start;
      ~Observe() { m.storeLatency.observe(std::chrono::steady_clock::now() - start); }
    } observe{metrics_, start};
    try {
      return f();
    } catch (...) {
      metrics_.storeErrors.inc();
      throw;
    }
  }

  std::unique_ptr<Store> inner_;
  Metrics& metrics_;
};

}  // namespace

bool isPostgresUri(std::string_view database) {
  return database.rfind("postgres://", 0) == 0 || database.rfind("postgresql://", 0) == 0;
}

std::unique_ptr<Store> openStore(const StoreSettings& settings) {
  std::unique_ptr<Store> store;
  // An empty address means nothing was configured, so the SQLite file is the default.
  if (settings.database.empty()) {
    store = std::make_unique<SqliteStore>(settings.sqliteFile);
  } else if (isPostgresUri(settings.database)) {
    PgStore::Options o;
    o.uri = settings.database;
    o.poolSize = settings.poolSize;
    o.timeoutMs = settings.timeoutMs;
    store = std::make_unique<PgStore>(o);
  } else {
    throw StoreError("unsupported database address (postgres://… or none for SQLite)");
  }
  // The wrapper is added only after the engine has opened and set up its schema, so that start-up
  // work stays out of the latency figures.
  if (settings.metrics) store = std::make_unique<MeteredStore>(std::move(store), *settings.metrics);
  return store;
}

}  // namespace tavrello::server

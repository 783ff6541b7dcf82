#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tavrello::server {

class Database;

// A prepared statement borrowed from the database's cache; reset when it goes out of scope.
// Values only ever enter SQL through bind().
class Statement {
 public:
  Statement(Database& db, sqlite3_stmt* stmt);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bindNull(int index);
  // true while a row is available.
  bool step();
  // Runs to completion; returns the number of changed rows.
  int exec();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  bool isNull(int column) const;

 private:
  Database& db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  explicit Database(const std::filesystem::path& file);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Statement prepare(const char* sql);  // cached by the text's address and content
  void execScript(const char* sql);
  std::int64_t lastInsertId() const;
  [[noreturn]] void fail(const char* what) const;

  // All-or-nothing groups of statements.
  class Transaction {
   public:
    explicit Transaction(Database& db);
    ~Transaction();
    void commit();

   private:
    Database& db_;
    bool done_ = false;
  };

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

}  // namespace tavrello::server

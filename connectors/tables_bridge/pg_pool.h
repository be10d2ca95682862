// A small PostgreSQL connection pool over libpq, in plain C++.
//
// Nothing here touches the interpreter: callers run every method with the
// GIL released and turn the outcome into Python values afterwards. The pool
// is used by one tool call at a time, so it takes no lock.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tables {

struct ConnSettings {
  std::string host;
  std::string port;
  std::string dbname;
  std::string user;
  std::string password;
  int connect_timeout_s = 10;
};

// One column of a row-returning statement.
struct Column {
  std::string name;
  Oid type = 0;
};

// An array type found in the catalog: its element type (a domain's base
// type) and the element type's delimiter in the array text.
struct ArrayType {
  Oid element = 0;
  char delimiter = ',';
};

// Whether the value reader knows a column type without asking the catalog.
using KnownType = bool (*)(Oid);

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// What one statement text produced.
struct Outcome {
  bool ok = false;
  std::string error;  // the failure's text when !ok
  // Read path: the columns and the server's result holding the rows, read
  // in place as the server's text forms.
  std::vector<Column> columns;
  ResultPtr rows;
  int row_count() const { return rows ? PQntuples(rows.get()) : 0; }
  bool is_null(int row, int col) const { return PQgetisnull(rows.get(), row, col) != 0; }
  std::string_view value(int row, int col) const {
    return {PQgetvalue(rows.get(), row, col), static_cast<size_t>(PQgetlength(rows.get(), row, col))};
  }
  // Write path: the command tag of the last statement (e.g. "INSERT 0 1").
  std::string status;
  // Session output styles in force when the rows were produced; the value
  // decoder reads dates and intervals only in the styles it knows.
  bool iso_dates = true;
  bool postgres_intervals = true;
  // Array types among the columns that the value reader does not know by
  // itself (arrays of enums, composites, ranges, domains, ...).
  std::unordered_map<Oid, ArrayType> arrays;
};

class Pool {
 public:
  static constexpr int kMinSize = 1;
  static constexpr int kMaxSize = 5;

  explicit Pool(ConnSettings settings);
  ~Pool();  // closes every connection
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens the first kMinSize connections; the failure's text on failure.
  std::optional<std::string> open();

  // Runs `sql` on a pooled connection. Read: one statement through the
  // extended protocol, rows kept; column types that `known` does not know
  // are looked up in the catalog for arrays. Write: the simple protocol
  // (several statements allowed), rows streamed past, the last command tag
  // kept.
  Outcome run(const std::string& sql, bool read, KnownType known = nullptr);

  // Takes a connection and gives it back unused; the failure's text when
  // none can be had.
  std::optional<std::string> touch();

  // Sends the clean-up of every connection given back since the last call
  // (see release). Meant to run once the reply has gone out; a connection
  // whose clean-up was not sent by then gets it when it is next taken.
  void send_resets();

 private:
  // Where an idle connection's clean-up stands: owed (release), sent
  // (send_resets; its outcome is read when the connection is next taken),
  // or done.
  enum class Reset { Owed, Sent, Done };
  struct Idle {
    PGconn* conn;
    Reset reset;
  };

  PGconn* connect(std::string* error);
  PGconn* acquire(std::string* error);
  void release(PGconn* conn);
  bool send_reset(PGconn* conn);
  void discard(PGconn* conn);

  ConnSettings settings_;
  std::vector<Idle> idle_;
  int total_ = 0;  // idle plus in use
};

}  // namespace tables

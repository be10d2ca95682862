// The PostgreSQL connector's connection pool (pg_pool.h): connecting, checking
// idle connections, running one statement text and handing the connection
// back clean.
#include "pg_pool.h"

#include <poll.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tables {
namespace {

void ignore_notice(void*, const char*) {}

std::string trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string first_line(const std::string& s) {
  std::string t = trim(s);
  size_t nl = t.find('\n');
  return nl == std::string::npos ? t : trim(t.substr(0, nl));
}

// A failed result's text: the server's primary message as sent, or, for an
// error libpq made up itself (lost connection), its first line.
std::string result_error(const PGresult* r, PGconn* conn) {
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* sqlstate = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (primary && *primary && sqlstate) return primary;
  std::string msg = r ? PQresultErrorMessage(r) : "";
  if (trim(msg).empty()) msg = PQerrorMessage(conn);
  std::string line = first_line(msg);
  if (line.rfind("ERROR:  ", 0) == 0 || line.rfind("FATAL:  ", 0) == 0) line = line.substr(8);
  return line.empty() ? "connection to the database failed" : line;
}

// A connection that went away while it sat idle (server restart, admin
// shutdown, network drop) shows as a readable socket: read what is there, and
// libpq marks the connection bad on end of stream.
bool healthy(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK) return false;
  int fd = PQsocket(conn);
  if (fd < 0) return false;
  for (int i = 0; i < 64; ++i) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, 0);
    if (n == 0) break;
    if (n < 0 || (p.revents & (POLLERR | POLLNVAL))) return false;
    if (!PQconsumeInput(conn) || PQstatus(conn) != CONNECTION_OK) return false;
    if (p.revents & POLLHUP) {
      // Peer hung up; one more read turns that into a bad status.
      if (!PQconsumeInput(conn)) return false;
    }
  }
  while (PGnotify* n = PQnotifies(conn)) PQfreemem(n);
  return PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
}

// Reads every result of the statement text just sent. Rows are kept only
// when `keep_rows`; the last command tag and the first error are kept.
// Returns false when the connection must not be reused.
bool collect(PGconn* conn, bool keep_rows, Outcome& out) {
  bool reusable = true;
  std::optional<std::string> error;
  while (PGresult* r = PQgetResult(conn)) {
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
      case PGRES_SINGLE_TUPLE:
        out.status = PQcmdStatus(r);
        if (keep_rows && !out.rows) {
          int nf = PQnfields(r);
          out.columns.reserve(nf);
          for (int c = 0; c < nf; ++c) out.columns.push_back({PQfname(r, c), PQftype(r, c)});
          out.rows.reset(r);  // the rows are read from the result itself
          r = nullptr;
        }
        break;
      case PGRES_COMMAND_OK:
        out.status = PQcmdStatus(r);
        break;
      case PGRES_EMPTY_QUERY:
        out.status.clear();
        break;
      case PGRES_COPY_IN:
        // There is no client-side data to send: end the copy with a failure
        // so that the server rolls it back and reports it.
        PQputCopyEnd(conn, "COPY FROM STDIN is not supported by this tool");
        break;
      case PGRES_COPY_OUT: {
        char* buf = nullptr;
        while (PQgetCopyData(conn, &buf, 0) > 0) PQfreemem(buf);
        break;
      }
      case PGRES_COPY_BOTH:
        // Only replication connections get here; give the connection up.
        if (!error) error = "COPY BOTH is not supported by this tool";
        reusable = false;
        PQclear(r);
        r = nullptr;
        break;
      default:
        if (!error) error = result_error(r, conn);
        break;
    }
    if (r) PQclear(r);
    if (PQstatus(conn) == CONNECTION_BAD && !error) error = result_error(nullptr, conn);
    if (!reusable) break;
  }
  if (error) {
    out.ok = false;
    out.error = *error;
    out.columns.clear();
    out.rows.reset();
  } else {
    out.ok = true;
  }
  return reusable;
}

// A statement as small as the clean-up or "SELECT 1" is answered within
// tens of microseconds. Waiting for it in poll() puts this thread to sleep,
// and waking it up again costs about as much as the answer took (much more
// on a virtual machine). So before libpq sleeps on the socket, the answer is
// looked for without waiting, for at most this long.
constexpr auto kBriefWait = std::chrono::microseconds(100);

// Reads what the server has sent without blocking, until a whole result is
// there or kBriefWait has passed; libpq waits for the rest as usual.
// Between looks the thread gives its processor up, so that a database
// server sharing that processor is not held up by the looking.
void wait_briefly(PGconn* conn) {
  auto until = std::chrono::steady_clock::now() + kBriefWait;
  while (PQconsumeInput(conn) && PQisBusy(conn)) {
    if (std::chrono::steady_clock::now() >= until) break;
    sched_yield();
  }
}

// Reads the outcome of the clean-up that send_reset() sent: true when every
// part of it succeeded and the session is idle outside any transaction.
bool reset_done(PGconn* conn) {
  wait_briefly(conn);
  bool ok = true;
  while (PGresult* r = PQgetResult(conn)) {
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) ok = false;
    PQclear(r);
  }
  return ok && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
}

// DateStyle reads e.g. "ISO, MDY"; only its first word sets the output form.
bool iso_dates(PGconn* conn) {
  const char* v = PQparameterStatus(conn, "DateStyle");
  return !v || std::strncmp(v, "ISO", 3) == 0;
}

bool postgres_intervals(PGconn* conn) {
  const char* v = PQparameterStatus(conn, "IntervalStyle");
  return !v || std::strcmp(v, "postgres") == 0;
}

// Finds which of `types` are array types, with their element types, on the
// connection that produced the rows (so types of the session's own schema
// are seen). Every name is qualified, as the statement before may have
// changed the search path. A failed lookup leaves the values as text.
void lookup_arrays(PGconn* conn, const std::vector<Oid>& types, std::unordered_map<Oid, ArrayType>& out) {
  // Element types that are domains are followed down to their base type.
  static const char* kSql =
      "WITH RECURSIVE d(arr, cur, delim) AS ("
      " SELECT a.oid, a.typelem, e.typdelim FROM pg_catalog.pg_type a"
      " JOIN pg_catalog.pg_type e ON e.oid OPERATOR(pg_catalog.=) a.typelem"
      " WHERE a.oid OPERATOR(pg_catalog.=) ANY ($1) AND a.typcategory OPERATOR(pg_catalog.=) 'A'"
      " UNION ALL"
      " SELECT d.arr, t.typbasetype, d.delim FROM d JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) d.cur"
      " WHERE t.typtype OPERATOR(pg_catalog.=) 'd')"
      " SELECT d.arr, d.cur, d.delim FROM d JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) d.cur"
      " WHERE t.typtype OPERATOR(pg_catalog.<>) 'd'";
  std::string list = "{";
  for (size_t i = 0; i < types.size(); ++i) list += (i ? "," : "") + std::to_string(types[i]);
  list += "}";
  const Oid param_types[] = {1028};  // oid[]
  const char* values[] = {list.c_str()};
  PGresult* r = PQexecParams(conn, kSql, 1, param_types, values, nullptr, nullptr, 0);
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQnfields(r) == 3) {
    for (int t = 0; t < PQntuples(r); ++t) {
      if (PQgetisnull(r, t, 0) || PQgetisnull(r, t, 1) || PQgetisnull(r, t, 2)) continue;
      Oid array = static_cast<Oid>(std::strtoul(PQgetvalue(r, t, 0), nullptr, 10));
      Oid element = static_cast<Oid>(std::strtoul(PQgetvalue(r, t, 1), nullptr, 10));
      const char* delim = PQgetvalue(r, t, 2);
      if (PQgetlength(r, t, 2) == 1) out[array] = ArrayType{element, delim[0]};
    }
  }
  PQclear(r);
}

// The text of a failed connection attempt: the server's own message when the
// server refused us (authentication, unknown database, ...), otherwise
// libpq's first line (refused, unreachable, time-out).
std::string connect_failure_text(const std::string& libpq_message) {
  // libpq writes one line per attempt ("connection to server at ... failed:
  // <reason>", sometimes followed by indented hints). A server's refusal
  // reads "FATAL:  <message>"; prefer it, as it names the real cause.
  std::string msg = trim(libpq_message);
  size_t pos = 0;
  std::string first;
  while (pos <= msg.size()) {
    size_t nl = msg.find('\n', pos);
    std::string line = msg.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (first.empty() && !trim(line).empty()) first = trim(line);
    for (const char* tag : {"FATAL:  ", "ERROR:  "}) {
      size_t at = line.find(tag);
      if (at != std::string::npos) return trim(line.substr(at + std::strlen(tag)));
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return first.empty() ? "connection to the database failed" : first;
}

}  // namespace

Pool::Pool(ConnSettings settings) : settings_(std::move(settings)) {}

Pool::~Pool() {
  for (const Idle& c : idle_) PQfinish(c.conn);
}

PGconn* Pool::connect(std::string* error) {
  for (const std::string* s :
       {&settings_.host, &settings_.port, &settings_.dbname, &settings_.user, &settings_.password}) {
    if (s->find('\0') != std::string::npos) {
      *error = "connection settings must not contain NUL characters";
      return nullptr;
    }
  }
  // Keyword/value pairs only: a value is never parsed as a connection
  // string (expand_dbname off), so no setting can smuggle in another.
  std::string timeout = std::to_string(settings_.connect_timeout_s);
  const char* keys[] = {"host",     "port",            "dbname",          "user", "password",
                        "client_encoding", "connect_timeout", nullptr};
  const char* values[] = {settings_.host.c_str(), settings_.port.c_str(), settings_.dbname.c_str(),
                          settings_.user.c_str(), settings_.password.c_str(), "UTF8", timeout.c_str(),
                          nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (!conn) {
    *error = "out of memory while connecting to the database";
    return nullptr;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    *error = connect_failure_text(PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
  }
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  ++total_;
  return conn;
}

std::optional<std::string> Pool::open() {
  std::vector<PGconn*> opened;
  for (int i = 0; i < kMinSize; ++i) {
    std::string err;
    PGconn* c = connect(&err);
    if (!c) {
      for (PGconn* o : opened) discard(o);
      return err;
    }
    opened.push_back(c);
  }
  for (PGconn* c : opened) idle_.push_back({c, Reset::Done});
  return std::nullopt;
}

void Pool::discard(PGconn* conn) {
  PQfinish(conn);
  --total_;
}

PGconn* Pool::acquire(std::string* error) {
  // Oldest idle connection first. One whose clean-up failed, or that died
  // while idle, is replaced: its session state cannot be vouched for.
  while (!idle_.empty()) {
    Idle c = idle_.front();
    idle_.erase(idle_.begin());
    bool clean = c.reset == Reset::Done ||
                 ((c.reset == Reset::Sent || send_reset(c.conn)) && reset_done(c.conn));
    if (clean && healthy(c.conn)) return c.conn;
    discard(c.conn);
  }
  if (total_ >= kMaxSize) {
    *error = "no free connection in the pool";
    return nullptr;
  }
  return connect(error);
}

std::optional<std::string> Pool::touch() {
  std::string err;
  PGconn* conn = acquire(&err);
  if (!conn) return err;
  idle_.insert(idle_.begin(), Idle{conn, Reset::Done});
  return std::nullopt;
}

// Puts a used connection back with its clean-up owed (see send_reset and
// send_resets), or closes it when its state cannot be recovered.
void Pool::release(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) == PQTRANS_UNKNOWN ||
      PQtransactionStatus(conn) == PQTRANS_ACTIVE) {
    discard(conn);
    return;
  }
  idle_.push_back(Idle{conn, Reset::Owed});
}

// Hands the connection back clean, as the next caller expects a fresh
// session: an open transaction is rolled back, and session state set by the
// statement (settings, cursors, listens, advisory locks) is undone. RESET ALL
// leaves the role and the session user alone, so they are put back to the
// user we logged in as first. The server runs this while the reply goes out;
// acquire() reads its outcome before the connection serves again.
bool Pool::send_reset(PGconn* conn) {
  static constexpr const char* kReset =
      "SELECT pg_advisory_unlock_all(); CLOSE ALL; UNLISTEN *; SET SESSION AUTHORIZATION DEFAULT; RESET ALL;";
  std::string reset = PQtransactionStatus(conn) == PQTRANS_IDLE ? kReset : std::string("ROLLBACK; ") + kReset;
  return PQsendQuery(conn, reset.c_str()) == 1;
}

void Pool::send_resets() {
  for (size_t i = 0; i < idle_.size();) {
    Idle& c = idle_[i];
    if (c.reset != Reset::Owed) {
      ++i;
    } else if (send_reset(c.conn)) {
      c.reset = Reset::Sent;
      ++i;
    } else {
      discard(c.conn);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

Outcome Pool::run(const std::string& sql, bool read, KnownType known) {
  Outcome out;
  if (sql.find('\0') != std::string::npos) {
    // libpq takes C strings; a NUL would silently cut the statement short.
    out.error = "query text must not contain NUL characters";
    return out;
  }
  // A second attempt is made only when the statement could not be sent at
  // all on a connection found broken, so the server cannot have run it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string err;
    PGconn* conn = acquire(&err);
    if (!conn) {
      out.error = err;
      return out;
    }
    int sent = read ? PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                    : PQsendQuery(conn, sql.c_str());
    if (!sent) {
      std::string text = result_error(nullptr, conn);
      bool broken = PQstatus(conn) == CONNECTION_BAD;
      discard(conn);
      if (broken && attempt == 0) continue;
      out.error = text;
      return out;
    }
    // The write path keeps no rows: take them one at a time and drop each,
    // so that a statement returning many rows does not pile them up here.
    if (!read) PQsetSingleRowMode(conn);
    wait_briefly(conn);
    bool reusable = collect(conn, read, out);
    if (reusable && out.ok && known && PQstatus(conn) == CONNECTION_OK) {
      std::vector<Oid> unknown;
      for (const Column& c : out.columns) {
        bool seen = false;
        for (Oid u : unknown) seen = seen || u == c.type;
        if (!seen && !known(c.type)) unknown.push_back(c.type);
      }
      if (!unknown.empty()) lookup_arrays(conn, unknown, out.arrays);
    }
    out.iso_dates = iso_dates(conn);
    out.postgres_intervals = postgres_intervals(conn);
    if (reusable)
      release(conn);
    else
      discard(conn);
    return out;
  }
  return out;
}

}  // namespace tables

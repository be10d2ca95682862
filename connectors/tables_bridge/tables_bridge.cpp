// PostgreSQL connector: one database reachable through two tools, raw SQL
// (postgres_execute_query) and two fixed English questions mapped to fixed
// queries (postgres_nl_query). The pool is opened by init_db before serving.
#include <memory>
#include <optional>
#include <string>

#include "descriptor.h"
#include "executor.h"
#include "module.h"
#include "pg_pool.h"
#include "pg_values.h"
#include "tool_args.h"

namespace {

// One pool lives behind this capsule. init_db opens it and stores the capsule in the `pool`
// attribute, both tools reach it through run_query, and free_pool closes it when the last
// reference goes. PyCapsule compares names as text, so creating, checking and freeing must all use
// this same string.
constexpr const char* kPoolCapsule = "halvarine_mcp_marketplace.tables_bridge.pool";
constexpr const char* kConnectedText = "✅ Connected to PostgreSQL";
constexpr const char* kConnectFailedPrefix = "❌ Failed to connect to PostgreSQL: ";
constexpr const char* kMissingSettings =
    "Missing required environment variables: POSTGRES_HOST, POSTGRES_PORT, POSTGRES_DB, POSTGRES_USER, "
    "POSTGRES_PASSWORD";

// Closing sends a goodbye to each server: never with the GIL held.
void close_pool(std::unique_ptr<tables::Pool>& pool) {
  py::AllowThreads nogil;
  // Resetting an empty pointer does nothing, so init_db may call this even when reading the
  // settings failed before a pool was built.
  pool.reset();
}

// Capsule destructor: runs when the last reference to the capsule is dropped, be it the `pool`
// attribute or a holder copied by a running call.
void free_pool(PyObject* capsule) {
  auto* pool = static_cast<tables::Pool*>(PyCapsule_GetPointer(capsule, kPoolCapsule));
  if (!pool) {
    // A destructor has no caller to raise to, so the error set by the failed lookup must not be
    // left pending.
    PyErr_Clear();
    return;
  }
  std::unique_ptr<tables::Pool> owned(pool);
  close_pool(owned);
}

class Postgres : public core::Connector {
 public:
  Postgres(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs) : Connector(module) {
    auto a = core::bind_args(args, kwargs,
                             {"postgres_host", "postgres_port", "postgres_db", "postgres_user", "postgres_password",
                              "llm_config"},
                             "PostgresSqlConnector");
    // An omitted argument comes back as an empty Obj and takes its default here, before the type
    // checks.
    py::Obj host = a[0] ? a[0] : py::str("localhost");
    py::Obj port = a[1] ? a[1] : py::integer(5432);
    py::Obj db = a[2] ? a[2] : py::str("testdb");
    py::Obj user = a[3] ? a[3] : py::str("postgres");
    py::Obj password = a[4] ? a[4] : py::str("");  // no built-in password
    py::check_arg(host, "postgres_host", &PyUnicode_Type);
    py::check_arg(port, "postgres_port", &PyLong_Type);
    py::check_arg(db, "postgres_db", &PyUnicode_Type);
    py::check_arg(user, "postgres_user", &PyUnicode_Type);
    py::check_arg(password, "postgres_password", &PyUnicode_Type);
    if (a[5] && !a[5].is_none()) py::check_arg(a[5], "llm_config", &PyDict_Type);  // accepted, not used

    db_host = host;
    db_port = port;
    db_name = db;
    db_user = user;
    db_password = password;
    pool = py::none();

    // The test is truthiness, so an empty text or port 0 counts as missing. With no arguments at
    // all, the host is "localhost" and the port 5432, but the password is "" and the process exits
    // with 1.
    if (!db_host.truthy() || !db_port.truthy() || !db_name.truthy() || !db_user.truthy() || !db_password.truthy()) {
      py::log(logger(), "error", kMissingSettings);
      py::exit_process(1);
    }

    using core::descriptor;
    using core::prop;
    // Clients see these names while calls go by the names in kTools, so the two lists must agree.
    tools = py::list({descriptor("postgres_execute_query", "Execute a raw SQL query on the PostgreSQL database",
                                 {{"query", prop("string")}}, {"query"}),
                      descriptor("postgres_nl_query",
                                 "Convert a natural language question to SQL and execute it (placeholder demo)",
                                 {{"question", prop("string")}}, {"question"})});
  }

  const core::Identity& identity() const override {
    static const core::Identity id{"PostgreSQL", "postgres-server", "1.0.0"};
    return id;
  }
  std::span<const core::ToolEntry> tool_table() const override;

  bool has_init_db() const override { return true; }

  // Settings become C++ strings while the GIL is held; only then does open() run without it. A
  // Python error in the conversion and a text returned by open() both end in `failure`, which
  // logs, closes and exits with 1.
  core::Task<void> init_db() override {
    std::optional<std::string> failure;
    std::unique_ptr<tables::Pool> opened;
    try {
      tables::ConnSettings s;
      s.host = db_host.str_utf8();
      s.port = db_port.to_str();
      s.dbname = db_name.str_utf8();
      s.user = db_user.str_utf8();
      s.password = db_password.str_utf8();
      opened = std::make_unique<tables::Pool>(std::move(s));
      tables::Pool* p = opened.get();
      failure = py::without_gil([p] { return p->open(); });
    } catch (const py::Error& e) {
      if (!e.is_ordinary()) throw;
      failure = e.text();
    }
    if (failure) {
      py::Obj text = py::concat(kConnectFailedPrefix, py::str_lossy(*failure));
      py::log(logger(), "error", text.str_utf8());
      py::write_stderr_line(text);
      close_pool(opened);
      py::exit_process(1);
    }
    // A failed PyCapsule_New takes no ownership, so the pool is still `opened`'s to close.
    PyObject* cap = PyCapsule_New(opened.get(), kPoolCapsule, free_pool);
    if (!cap) {
      close_pool(opened);
      py::raise_current();
    }
    // From here free_pool owns the pool. Letting go must come before anything that can throw, or
    // it would be freed twice.
    opened.release();
    pool = py::Obj::steal(cap);
    py::log(logger(), "info", kConnectedText);
    py::write_stderr_line(kConnectedText);
    co_return;
  }

  // Nothing here suspends: the event loop waits for the statement, and giving up the GIL only lets
  // other threads run. A query of blanks alone is truthy and goes on to the server.
  core::Task<py::Obj> execute_query(py::Obj args) {
    py::Obj query = args.get("query");
    if (!query || !query.truthy()) co_return query_required();
    co_return run_query(query);
  }

  // Matches phrases anywhere in the lowercased question, so "Please LIST USERS now" selects the
  // users query. If both phrases occur, "list users" wins. The mapped SQL takes the same path as a
  // raw query.
  core::Task<py::Obj> nl_query(py::Obj args) {
    py::Obj question = args.get("question");
    if (!question) question = py::str("");
    // Anything but text fails here, towards the dispatcher.
    py::Obj lowered = question.call_method("lower");
    const char* sql = nullptr;
    if (contains(lowered, "list users"))
      sql = "SELECT id, username, email FROM users;";
    else if (contains(lowered, "count orders"))
      sql = "SELECT COUNT(*) FROM orders;";
    if (!sql) co_return no_mapping(lowered);
    py::Obj mapped = py::dict({{"query", py::str(sql)}});
    co_return co_await execute_query(mapped);
  }

  py::Obj db_host, db_port, db_name, db_user, db_password, pool;

 private:
  static py::Obj query_required() { return core::content_item("json", py::str("Query string required")); }

  static py::Obj no_mapping(const py::Obj& question) {
    return core::text_content(py::concat("🤖 No SQL mapping for: '", question, "'"));
  }

  static bool contains(const py::Obj& text, const char* phrase) {
    int r = PySequence_Contains(text.get(), py::str(phrase).get());
    // -1 means a Python error is pending; it must not pass for "not found".
    if (r < 0) py::raise_current();
    return r == 1;
  }

  // The attribute is None until init_db has run; the name check then gives null without setting a
  // Python error.
  tables::Pool* pool_ptr(const py::Obj& holder) const {
    if (!holder || !PyCapsule_IsValid(holder.get(), kPoolCapsule)) return nullptr;
    return static_cast<tables::Pool*>(PyCapsule_GetPointer(holder.get(), kPoolCapsule));
  }

  // Every failure from here on becomes the "error: " item.
  py::Obj run_query(const py::Obj& query) {
    try {
      py::Obj holder = pool;  // keeps the pool alive for the whole call
      tables::Pool* p = pool_ptr(holder);
      if (!p) return error_item(py::str("the connection pool is not open"));
      if (!query.is_str()) {
        // Take a connection and give it back, as for any query, then fail
        // the way reading a non-text query does.
        std::optional<std::string> err = py::without_gil([p] { return p->touch(); });
        if (err) return error_item(py::str_lossy(*err));
        query.call_method("strip");  // raises AttributeError with the kind's name
        // Reached only by non-text values that do have a strip method, such as bytes.
        return error_item(py::str("query must be text"));
      }
      // Used only to pick the reply form; the server gets the query untrimmed and in its own case.
      py::Obj head = query.call_method("strip").call_method("lower");
      bool read = false;
      for (const char* kw : {"select", "show", "describe"}) {
        // Direction -1 matches at the start: "  SELECT 1" becomes "select 1" and counts as a read,
        // while a query opening with "with" does not and is answered with its status.
        Py_ssize_t r = PyUnicode_Tailmatch(head.get(), py::str(kw).get(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) py::raise_current();
        if (r == 1) {
          read = true;
          break;
        }
      }
      // Copied out while the GIL is held, since the lambda below may not touch Python objects.
      std::string sql = query.str_utf8();
      tables::Outcome out = py::without_gil([p, &sql, read] { return p->run(sql, read, tables::has_reader); });
      // Scheduled before the outcome is looked at, so a failed statement or a listing that throws
      // still gets its clean-up.
      send_resets_later(holder, p);
      if (!out.ok) return error_item(py::str_lossy(out.error));
      if (read) return core::content_item("json", tables::listing_text(out, "✅ "));
      return core::text_content(py::concat("✅ ", py::str_lossy(out.status)));
    } catch (const py::Error& e) {
      if (!e.is_ordinary()) throw;
      return error_item(e.text_obj());
    }
  }

  // The clean-up of the connection just used goes out once the reply has
  // been written, so the reply never waits for it; without a running loop
  // it goes out now.
  static void send_resets_later(const py::Obj& holder, tables::Pool* p) {
    // The captured holder keeps the capsule, and so the raw pointer, alive until the callback has
    // run.
    auto send = [holder, p] {
      py::AllowThreads nogil;
      p->send_resets();
    };
    if (!core::call_soon(send)) send();
  }

  static py::Obj error_item(const py::Obj& text) { return core::content_item("json", py::concat("error: ", text)); }
};

constexpr core::ToolEntry kTools[] = {
    core::tool<&Postgres::execute_query>("postgres_execute_query", "_execute_query"),
    core::tool<&Postgres::nl_query>("postgres_nl_query", "_nl_query"),
};

// Defined out here because kTools needs the complete class for its member pointers.
std::span<const core::ToolEntry> Postgres::tool_table() const { return kTools; }

// The signature is plain text: its defaults repeat those in the constructor and must be changed
// along with them.
const core::ClassDef kDef = {
    .module_name = "tables_bridge",
    .class_name = "PostgresSqlConnector",
    .doc = "MCP connector for one PostgreSQL database: raw SQL and two fixed questions.",
    .signature = "(postgres_host='localhost', postgres_port=5432, postgres_db='testdb', "
                  "postgres_user='postgres', postgres_password='', llm_config=None)",
    .create = core::construct<Postgres>,
    .tools = kTools,
    .fields = {core::field<&Postgres::db_host>("db_host"), core::field<&Postgres::db_port>("db_port"),
               core::field<&Postgres::db_name>("db_name"), core::field<&Postgres::db_user>("db_user"),
               core::field<&Postgres::db_password>("db_password"), core::field<&Postgres::pool>("pool")},
    .has_init_db = true,
};

}  // namespace

HALVARINE_MODULE(tables_bridge, kDef)

// MongoDB connector: one database reached through libmongoc, five tools
// (list collections, find, insert, update, delete).
//
// Every driver call runs with the GIL released and under the connector's
// mutex: a mongoc_client_t must be used by one thread at a time, and with the
// GIL released another Python thread could otherwise reach it too.
//
// The connection string may hold a password. It never goes into a log line
// or an error text: every driver text passes through documents::redactor().
#include <mongoc/mongoc.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "descriptor.h"
#include "documents_logic.h"
#include "module.h"
#include "tool_args.h"

namespace {

using documents::BsonPtr;

// ------------------------------------------------------ driver log records ----
// libmongoc's default handler prints to standard output, which carries only
// reply lines here. Records are queued (the driver logs from whatever thread
// it runs on, without the GIL) and written through the module logger after
// the driver call, scrubbed of secrets.

struct DriverRecord {
  mongoc_log_level_t level;
  std::string text;
};
std::mutex g_log_mu;
std::deque<DriverRecord>* g_log_queue = new std::deque<DriverRecord>();  // lives until the process ends

void driver_log_handler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;  // info, debug and trace stay quiet
  std::string text = std::string("driver (") + (domain ? domain : "mongoc") + "): " + (message ? message : "");
  // One record, one line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  std::lock_guard<std::mutex> lock(g_log_mu);
  if (g_log_queue->size() < 100) g_log_queue->push_back({level, std::move(text)});
}

void flush_driver_log(const py::Obj& logger) {
  std::deque<DriverRecord> records;
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    records.swap(*g_log_queue);
  }
  for (const DriverRecord& r : records)
    py::log(logger, r.level <= MONGOC_LOG_LEVEL_CRITICAL ? "error" : "warning",
            documents::redactor().apply(r.text));
}

// A driver failure as a Python exception, its text scrubbed.
[[noreturn]] void raise_driver_error(const bson_error_t& error) {
  py::Obj text = py::str_lossy(documents::redactor().apply(error.message));
  PyErr_SetObject(PyExc_RuntimeError, text.get());
  py::raise_current();
}

// ------------------------------------------------------------- items ----------

py::Obj error_item(const py::Error& e) { return core::content_item("json", py::concat("error: ", e.text_obj())); }

// A count of a write's reply. An unacknowledged write (w=0) has none, and
// reporting 0 would claim that nothing was touched.
int64_t reply_count(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  py::raise(PyExc_RuntimeError, std::string(key) + " is not available: the write was not acknowledged");
}

// Options of every write: the server, not the driver, judges the keys
// (empty keys, '.' and '$' in field names), as the Python driver leaves it.
BsonPtr write_opts() {
  BsonPtr opts = documents::new_bson();
  BSON_APPEND_BOOL(opts.get(), "validate", false);
  return opts;
}

// ---------------------------------------------------------- the connector -----

class MongoDB : public core::Connector {
 public:
  MongoDB(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs) : Connector(module) {
    auto a = core::bind_args(args, kwargs, {"mongo_uri", "database_name"}, "MongoDBAtlasConnector");
    py::Obj uri = a[0] ? a[0] : py::none();
    py::Obj db_name = a[1] ? a[1] : py::str("testdb");
    py::check_optional_str(uri, "mongo_uri");
    py::check_arg(db_name, "database_name", &PyUnicode_Type);
    mongo_uri = uri;
    database_name = db_name;
    if (py::missing_text(mongo_uri)) {
      py::log(logger(), "error", "Missing MONGO_URI environment variable");
      py::exit_process(1);
    }
    remember_secret(mongo_uri);
    using core::descriptor;
    using core::prop;
    tools = py::list({
        descriptor("mongodb_list_collections", "List all collections in the database", {}),
        descriptor("mongodb_find_documents", "Query documents in a collection",
                   {{"collection", prop("string")}, {"query", prop("object", py::dict())}}, {"collection"}),
        descriptor("mongodb_insert_document", "Insert a document into a collection",
                   {{"collection", prop("string")}, {"document", prop("object")}}, {"collection", "document"}),
        descriptor("mongodb_update_document", "Update documents in a collection",
                   {{"collection", prop("string")}, {"query", prop("object")}, {"update", prop("object")}},
                   {"collection", "query", "update"}),
        descriptor("mongodb_delete_document", "Delete documents in a collection",
                   {{"collection", prop("string")}, {"query", prop("object")}}, {"collection", "query"}),
    });
  }

  ~MongoDB() override {
    // Destroying the client may still talk to the server (ending sessions).
    auto release = [this] {
      if (db_) mongoc_database_destroy(db_);
      if (client_) mongoc_client_destroy(client_);
    };
    if (Py_IsFinalizing()) {
      release();
    } else {
      py::AllowThreads nogil;
      release();
    }
  }

  const core::Identity& identity() const override {
    static const core::Identity id{"MongoDB", "mongodb-server", "1.0.0"};
    return id;
  }
  std::span<const core::ToolEntry> tool_table() const override;

  bool has_init_db() const override { return true; }

  core::Task<void> init_db() override {
    std::optional<py::Error> failure;
    try {
      start();
      py::log(logger(), "info", std::string("✅ Connected to MongoDB: ") + database_name.to_str());
    } catch (const py::Error& e) {
      if (!e.is_ordinary()) throw;
      failure = e;
    }
    if (failure) {
      py::Obj text = py::concat("❌ Failed to connect to MongoDB: ", failure->text_obj());
      py::log(logger(), "error", documents::redactor().apply(text.to_str()));
      py::exit_process(1);
    }
    co_return;
  }

  // --- tools -------------------------------------------------------------

  core::Task<py::Obj> list_collections(py::Obj) {
    try {
      need_started();
      bson_error_t error;
      char** names = call([&] { return mongoc_database_get_collection_names_with_opts(db_, nullptr, &error); });
      if (!names) raise_driver_error(error);
      py::Obj list = py::list();
      try {
        for (char** n = names; *n; ++n) list.append(py::str(*n));
      } catch (...) {
        bson_strfreev(names);
        throw;
      }
      bson_strfreev(names);
      co_return core::content_item("json", list);
    } catch (const py::Error& e) {
      if (!e.is_ordinary()) throw;
      co_return error_item(e);
    }
  }

  core::Task<py::Obj> find_documents(py::Obj args) {
    try {
      std::string coll = collection_name(args);
      py::Obj query = args.contains("query") ? args.get("query") : py::dict();
      BsonPtr filter = query.is_none() ? documents::new_bson() : documents::to_bson(query, "filter");
      std::vector<BsonPtr> docs;
      bson_error_t error;
      bool ok = on_collection(coll, [&](mongoc_collection_t* c) {
        mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, filter.get(), nullptr, nullptr);
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor, &doc)) docs.emplace_back(bson_copy(doc));
        bool good = !mongoc_cursor_error(cursor, &error);
        mongoc_cursor_destroy(cursor);
        return good;
      });
      if (!ok) raise_driver_error(error);
      co_return py::list({py::dict({{"type", py::str("json")}, {"json", documents::render_documents(docs)}})});
    } catch (const py::Error& e) {
      if (!e.is_ordinary()) throw;
      co_return error_item(e);
    }
  }

  core::Task<py::Obj> insert_document(py::Obj args) {
    try {
      std::string coll = collection_name(args);
      py::Obj document = args.item("document");
      if (!PyDict_Check(document.get())) py::raise(PyExc_TypeError, "document must be an instance of dict");
      BsonPtr doc = documents::new_bson();
      py::Obj id = py::Obj::borrow(PyDict_GetItemWithError(document.get(), py::str("_id").get()));
      if (PyErr_Occurred()) py::raise_current();
      py::Obj id_text;
      if (id) {
        id_text = id.str_obj();
      } else {
        // A new document gets its object id here, so that it can be reported.
        bson_oid_t oid;
        bson_oid_init(&oid, nullptr);
        char hex[25];
        bson_oid_to_string(&oid, hex);
        id_text = py::str(hex);
        BSON_APPEND_OID(doc.get(), "_id", &oid);
      }
      documents::append_document(document, "document", doc.get(), /*id_first=*/true);
      BsonPtr opts = write_opts();
      bson_error_t error;
      bool ok = on_collection(coll, [&](mongoc_collection_t* c) {
        return mongoc_collection_insert_one(c, doc.get(), opts.get(), nullptr, &error);
      });
      if (!ok) raise_driver_error(error);
      co_return core::text_content(py::concat("Inserted document ID: ", id_text));
    } catch (const py::Error& e) {
      if (!e.is_ordinary()) throw;
      co_return error_item(e);
    }
  }

  core::Task<py::Obj> update_document(py::Obj args) {
    try {
      std::string coll = collection_name(args);
      py::Obj query = args.item("query");
      py::Obj update = args.item("update");
      BsonPtr filter = documents::to_bson(query, "filter");
      if (!PyDict_Check(update.get())) py::raise(PyExc_TypeError, "update must be an instance of dict");
      BsonPtr change = documents::new_bson();
      bson_t set;
      BSON_APPEND_DOCUMENT_BEGIN(change.get(), "$set", &set);
      try {
        documents::append_document(update, "update", &set);
      } catch (...) {
        bson_append_document_end(change.get(), &set);
        throw;
      }
      bson_append_document_end(change.get(), &set);
      BsonPtr opts = write_opts();
      bson_t reply = BSON_INITIALIZER;  // the driver (re)initialises it on every path
      bson_error_t error;
      bool ok = on_collection(coll, [&](mongoc_collection_t* c) {
        return mongoc_collection_update_many(c, filter.get(), change.get(), opts.get(), &reply, &error);
      });
      BsonPtr owned_reply(bson_copy(&reply));
      bson_destroy(&reply);
      if (!ok) raise_driver_error(error);
      const int64_t matched = reply_count(owned_reply.get(), "matchedCount");
      const int64_t modified = reply_count(owned_reply.get(), "modifiedCount");
      std::string text = "Matched: " + std::to_string(matched) + ", Modified: " + std::to_string(modified);
      co_return core::text_content(py::str(text));
    } catch (const py::Error& e) {
      if (!e.is_ordinary()) throw;
      co_return error_item(e);
    }
  }

  core::Task<py::Obj> delete_document(py::Obj args) {
    try {
      std::string coll = collection_name(args);
      py::Obj query = args.item("query");
      BsonPtr filter = documents::to_bson(query, "filter");
      bson_t reply = BSON_INITIALIZER;  // the driver (re)initialises it on every path
      bson_error_t error;
      bool ok = on_collection(coll, [&](mongoc_collection_t* c) {
        return mongoc_collection_delete_many(c, filter.get(), nullptr, &reply, &error);
      });
      BsonPtr owned_reply(bson_copy(&reply));
      bson_destroy(&reply);
      if (!ok) raise_driver_error(error);
      co_return core::text_content(
          py::str("Deleted " + std::to_string(reply_count(owned_reply.get(), "deletedCount")) + " documents"));
    } catch (const py::Error& e) {
      if (!e.is_ordinary()) throw;
      co_return error_item(e);
    }
  }

  // --- state visible from Python ------------------------------------------

  py::Obj mongo_uri;
  py::Obj database_name;

  py::Obj client_handle() const {
    return client_ ? py::Obj::steal(PyCapsule_New(client_, "documents_bridge.client", nullptr)) : py::none();
  }
  py::Obj db_handle() const {
    return db_ ? py::Obj::steal(PyCapsule_New(db_, "documents_bridge.db", nullptr)) : py::none();
  }

 private:
  static void remember_secret(const py::Obj& uri) {
    if (!uri.is_str()) return;
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(uri.get(), &len);
    if (!p) {
      PyErr_Clear();  // not encodable: the driver never sees it either
      return;
    }
    documents::redactor().add_uri(std::string_view(p, static_cast<size_t>(len)));
  }

  // Steps 1 and 2 of the start: the client from the connection string, then
  // the database handle. No request reaches the server here.
  void start() {
    if (!mongo_uri.is_str()) py::raise(PyExc_TypeError, "connection string must be an instance of str");
    remember_secret(mongo_uri);
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(mongo_uri.get(), &len);
    if (!p) py::raise_current();
    std::string uri_text(p, static_cast<size_t>(len));
    if (uri_text.find('\0') != std::string::npos)
      py::raise(PyExc_ValueError, "connection string must not contain the null character");
    bson_error_t error;
    mongoc_client_t* client = call([&]() -> mongoc_client_t* {
      mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
      if (!uri) return nullptr;
      mongoc_client_t* c = mongoc_client_new_from_uri_with_error(uri, &error);
      mongoc_uri_destroy(uri);
      return c;
    });
    if (!client) raise_driver_error(error);
    std::string name;
    try {
      documents::check_database_name(database_name);
      name = database_name.str_utf8();
    } catch (...) {
      call([&] { mongoc_client_destroy(client); });
      throw;
    }
    call([&] {
      mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
      // A second start replaces the first client.
      if (db_) mongoc_database_destroy(db_);
      if (client_) mongoc_client_destroy(client_);
      client_ = client;
      db_ = mongoc_client_get_database(client_, name.c_str());
    });
  }

  void need_started() const {
    if (!db_) py::raise(PyExc_RuntimeError, "MongoDB client is not started");
  }

  // Reads `collection`, then checks the connector is started and the name is
  // one the server can hold.
  std::string collection_name(const py::Obj& args) {
    py::Obj name = args.item("collection");
    need_started();
    documents::check_collection_name(name);
    return name.str_utf8();
  }

  // Runs a driver call without the GIL, one at a time, then writes what the
  // driver logged meanwhile.
  template <class F>
  auto call(F&& fn) -> decltype(fn()) {
    struct Flush {
      const MongoDB* self;
      ~Flush() {
        try {
          flush_driver_log(self->logger());
        } catch (const py::Error&) {
          PyErr_Clear();
        }
      }
    } flush{this};
    py::AllowThreads nogil;
    std::lock_guard<std::mutex> lock(mu_);
    return fn();
  }

  // call() with a handle on collection `name`, which fn(handle) uses.
  template <class F>
  bool on_collection(const std::string& name, F&& fn) {
    return call([&] {
      mongoc_collection_t* c = mongoc_database_get_collection(db_, name.c_str());
      bool r = fn(c);
      mongoc_collection_destroy(c);
      return r;
    });
  }

  std::mutex mu_;
  mongoc_client_t* client_ = nullptr;
  mongoc_database_t* db_ = nullptr;
};

constexpr core::ToolEntry kTools[] = {
    core::tool<&MongoDB::list_collections>("mongodb_list_collections", "_list_collections"),
    core::tool<&MongoDB::find_documents>("mongodb_find_documents", "_find_documents"),
    core::tool<&MongoDB::insert_document>("mongodb_insert_document", "_insert_document"),
    core::tool<&MongoDB::update_document>("mongodb_update_document", "_update_document"),
    core::tool<&MongoDB::delete_document>("mongodb_delete_document", "_delete_document"),
};

std::span<const core::ToolEntry> MongoDB::tool_table() const { return kTools; }

PyObject* get_client(PyObject* self, void*) {
  return core::detail::guarded(
      [&] { return static_cast<MongoDB&>(*core::detail::connector_of(self)).client_handle().release(); });
}
PyObject* get_db(PyObject* self, void*) {
  return core::detail::guarded(
      [&] { return static_cast<MongoDB&>(*core::detail::connector_of(self)).db_handle().release(); });
}

void init_module(const py::Obj&) {
  // The handler goes in first: mongoc_init() itself may log (when it cannot
  // place its counters in shared memory, say).
  mongoc_log_set_handler(driver_log_handler, nullptr);
  mongoc_log_trace_disable();
  mongoc_init();
}

const core::ClassDef kDef = {
    .module_name = "documents_bridge",
    .class_name = "MongoDBAtlasConnector",
    .doc = "MCP server for one MongoDB database.",
    .signature = "(mongo_uri=None, database_name='testdb')",
    .create = core::construct<MongoDB>,
    .tools = kTools,
    .fields = {core::field<&MongoDB::mongo_uri>("mongo_uri"), core::field<&MongoDB::database_name>("database_name"),
               PyGetSetDef{"client", get_client, nullptr, "driver client (None until init_db)", nullptr},
               PyGetSetDef{"db", get_db, nullptr, "database handle (None until init_db)", nullptr}},
    .init_module = init_module,
    .has_init_db = true,
};

}  // namespace

HALVARINE_MODULE(documents_bridge, kDef)

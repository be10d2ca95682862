// The parts of the MongoDB connector that need no server: the client-side
// checks on names and values, Python <-> BSON conversion, the relaxed
// Extended JSON shape of found documents, and the scrubbing of connection
// string secrets out of driver texts.
#pragma once

#include <bson/bson.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "py.h"

namespace documents {

// Owning pointer to a heap bson_t (bson_new / bson_copy), movable so it can
// live in containers.
class BsonPtr {
 public:
  BsonPtr() = default;
  explicit BsonPtr(bson_t* b) : b_(b) {}
  BsonPtr(BsonPtr&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    if (this != &o) {
      reset();
      b_ = o.b_;
      o.b_ = nullptr;
    }
    return *this;
  }
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  ~BsonPtr() { reset(); }
  bson_t* get() const { return b_; }
  void reset() {
    if (b_) bson_destroy(b_);
    b_ = nullptr;
  }

 private:
  bson_t* b_ = nullptr;
};
BsonPtr new_bson();

// --- name checks (raise TypeError / ValueError with the driver's wording) ---

// A database name: non-empty, none of ' ', '.', '$', '/', '\', '"', NUL.
void check_database_name(const py::Obj& name);
// A collection name: a str, non-empty, no "..", no '$' (except the server's
// special names), no leading or trailing '.', no NUL.
void check_collection_name(const py::Obj& name);

// --- Python -> BSON ----------------------------------------------------------

// Appends the members of `doc` to `out`. `what` names the value in the
// TypeError raised when `doc` is not a dict ("filter", "document", ...).
// With `id_first`, a top-level "_id" member is written before the others,
// as the server stores it.
void append_document(const py::Obj& doc, const char* what, bson_t* out, bool id_first = false);
BsonPtr to_bson(const py::Obj& doc, const char* what, bool id_first = false);

// --- BSON -> Python (relaxed Extended JSON shape) ------------------------------

// A document as plain Python values, every BSON value without a plain JSON
// form replaced by its relaxed Extended JSON object ({"$oid": ...},
// {"$date": ...}, ...). Raises ValueError for a malformed document and
// UnicodeDecodeError for text that is not UTF-8.
py::Obj from_bson(const bson_t* doc);
// The indented JSON text of a list of documents (the find tool's payload).
py::Obj render_documents(const std::vector<BsonPtr>& docs);

// Pieces of the conversion, exposed for tests.
std::string iso_date(int64_t millis);  // "YYYY-MM-DDTHH:MM:SS[.mmm]Z"; for 1970..9999 only
std::string base64(const uint8_t* data, size_t len);

// --- secrets -----------------------------------------------------------------

// The parts of a connection string that must never reach a log or an error
// text: the whole string, its user information, the password (as written and
// percent-decoded) and the values of secret-bearing options.
std::vector<std::string> uri_secrets(std::string_view uri);

// Replaces every known secret in a text by "***". Thread-safe: the driver's
// log handler uses it from whatever thread the driver logs on.
class Redactor {
 public:
  void add_uri(std::string_view uri);
  std::string apply(std::string text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;  // longest first
};

// The process-wide redactor: every connection string a connector was given.
Redactor& redactor();

}  // namespace documents

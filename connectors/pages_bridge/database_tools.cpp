// The database tools: list and create databases, query one database, and
// create a page in a database from properties in the service's own form.
#include "pages_bridge.h"
#include "tool_args.h"

namespace pages_bridge {

namespace {

constexpr const char* kDefaultDatabaseIcon = "\U0001F951";  // avocado
constexpr const char* kMissingPageInput = "Missing database_id or properties";

// Turns {"Active", "green"} into {"name": "Active", "color": "green"}, one dict for each pair, in
// the order given.
py::Obj select_options(std::initializer_list<std::pair<const char*, const char*>> options) {
  py::Obj list = py::list();
  for (const auto& [name, color] : options) list.append(py::dict({{"name", py::str(name)}, {"color", py::str(color)}}));
  return list;
}

// The columns of a database created without properties of its own.
py::Obj default_columns() {
  // Every column maps its name to a dict whose single key is the column type and whose value holds
  // that type's settings. Types used without settings take an empty dict, and Tags starts with no
  // options.
  return py::dict({
      {"Name", py::dict({{"title", py::dict()}})},
      {"Description", py::dict({{"rich_text", py::dict()}})},
      {"Status", py::dict({{"select", py::dict({{"options", select_options({{"Active", "green"},
                                                                              {"Inactive", "red"},
                                                                              {"In Progress", "yellow"}})}})}})},
      {"Created", py::dict({{"date", py::dict()}})},
      {"Tags", py::dict({{"multi_select", py::dict({{"options", py::list()}})}})},
  });
}

}  // namespace

// The result is not a null Obj: a missing default comes back as None, so callers test it with
// is_empty.
py::Obj Notion::resolve_database_id(const py::Obj& args) const {
  if (py::Obj given = core::when_true(args, "database_id")) return given;
  return database_id ? database_id : py::none();
}

py::Obj capped_page_size(const py::Obj& args) {
  py::Obj size = core::optional(args, "page_size", py::integer(10));
  py::Obj cap = py::integer(100);
  // The comparison is made on Python objects, so a huge integer cannot overflow a C type. With 250
  // the answer is 100; 100 and 25 come back unchanged, and so does -5.
  int above = PyObject_RichCompareBool(size.get(), cap.get(), Py_GT);
  // -1 means the comparison itself failed and left a Python error pending. As -1 also counts as
  // true, going on would return the cap and lose sight of that error.
  if (above < 0) py::raise_current();
  return above ? cap : size;
}

core::Task<py::Obj> Notion::list_databases(py::Obj) {
  // A failed request does not throw an HttpError here: notion_request returns an {"ok": False,
  // ...} dict, which is wrapped as content just like a good answer.
  py::Obj result = co_await notion_request("databases", "GET");
  co_return core::json_content(result);
}

core::Task<py::Obj> Notion::create_database(py::Obj args) {
  py::Obj title = core::optional(args, "title");
  py::Obj properties = core::optional(args, "properties");
  py::Obj parent_page_id = core::optional(args, "parent_page_id");
  py::Obj icon_emoji = core::optional(args, "icon_emoji", py::str(kDefaultDatabaseIcon));
  // None alone brings in the default columns; an empty dict from the caller is sent as it stands.
  if (properties.is_none()) properties = default_columns();

  // Both None and "" select the workspace root. In either form "type" names the sibling key that
  // carries the value.
  py::Obj parent = is_empty(parent_page_id)
                       ? py::dict({{"type", py::str("workspace")}, {"workspace", py::boolean(true)}})
                       : py::dict({{"type", py::str("page_id")}, {"page_id", parent_page_id}});
  py::Obj body = py::dict({
      {"title", py::list({py::dict({{"type", py::str("text")},
                                    {"text", py::dict({{"content", title}, {"link", py::none()}})}})})},
      {"properties", properties},
      {"icon", py::dict({{"type", py::str("emoji")}, {"emoji", icon_emoji}})},
      {"parent", parent},
  });
  py::Obj result = co_await notion_request("databases", "POST", body);
  co_return core::json_content(result);
}

core::Task<py::Obj> Notion::query_database(py::Obj args) {
  py::Obj id = resolve_database_id(args);
  if (is_empty(id)) co_return core::text_content(kMissingDatabaseId);

  py::Obj body = py::dict({{"page_size", capped_page_size(args)}});
  if (py::Obj filter = args.get("filter")) body.set("filter", filter);
  // The id is encoded as one path segment, so a "/" inside it cannot change the endpoint. An id of
  // abc gives "databases/abc/query".
  py::Obj result = co_await notion_request("databases/" + core::segment(id) + "/query", "POST", body);
  co_return core::json_content(result);
}

core::Task<py::Obj> Notion::create_page(py::Obj args) {
  py::Obj id = resolve_database_id(args);
  py::Obj properties = core::optional(args, "properties");
  // An empty properties dict counts as missing, and one message covers both inputs. No request is
  // sent in that case.
  if (is_empty(id) || is_empty(properties)) co_return core::text_content(kMissingPageInput);

  py::Obj body = py::dict({{"parent", py::dict({{"database_id", id}})}, {"properties", properties}});
  py::Obj result = co_await notion_request("pages", "POST", body);
  co_return core::json_content(result);
}

}  // namespace pages_bridge

// Notion connector: identity, descriptors and tool table first, then the
// constructor and the request function through which every tool reaches the
// service. The tools themselves live in database_tools.cpp and page_tools.cpp.
#include "pages_bridge.h"

#include <cmath>
#include <optional>
#include <string>

#include "descriptor.h"
#include "py_http.h"

#ifndef NOTION_API_ORIGIN
// A build may define this beforehand to send requests elsewhere. It has to be a string literal
// without a trailing slash, because kApiBase joins "/v1" to it at compile time.
#define NOTION_API_ORIGIN "https://api.notion.com"
#endif

namespace pages_bridge {

namespace {

// This is just the initial value of the module attribute NOTION_API_BASE. Requests read the
// attribute, so replacing it there takes effect without touching this constant.
constexpr const char* kApiBase = NOTION_API_ORIGIN "/v1";
constexpr const char* kNotionVersion = "2021-08-16";
constexpr const char* kMissingKey = "Missing NOTION_API_KEY environment variable";

}  // namespace

// ------------------------------------------- identity, descriptors, tool table

const core::Identity& Notion::identity() const {
  // Built on the first call and kept until the process ends, so the returned reference stays valid
  // and is shared by all connectors.
  static const core::Identity id{"Notion", "notion-server", "1.1.0"};
  return id;
}

namespace {

using core::descriptor;

// A property schema in this connector's member order: type, description,
// default. A null Obj leaves the default out; py::none() writes "default": null.
py::Obj prop(const char* type, const char* description = nullptr, py::Obj default_value = {}) {
  py::Obj p = py::dict({{"type", py::str(type)}});
  if (description) p.set("description", py::str(description));
  // The test is for a null Obj, not for truth, so a default of 0 or "" would still be written.
  if (default_value) p.set("default", default_value);
  return p;
}

// The names listed here appear again in kTools, which binds them to their methods; a new tool
// needs an entry in both places. The last list of a descriptor names the required arguments, and
// is left out where there are none, as for notion_query_database.
py::Obj build_tools() {
  return py::list({
      descriptor("notion_list_databases", "List databases in the Notion workspace", {}),
      descriptor(
          "notion_create_database", "Create a new database in Notion",
          {{"title", prop("string", "Title of the database")},
           {"parent_page_id",
            prop("string",
                 "ID of the parent page where database will be created (optional - uses workspace root if not "
                 "provided)",
                 py::none())},
           {"properties",
            prop("object", "Database properties/columns (optional - creates basic Name column if not provided)",
                 py::none())},
           {"icon_emoji", prop("string", "Emoji icon for the database (optional)", py::str("\U0001F4CB"))}},
          {"title"}),
      descriptor("notion_query_database", "Query a database by ID",
                 {{"database_id", prop("string")},
                  {"filter", prop("object")},
                  {"page_size", prop("integer", nullptr, py::integer(10))}}),
      descriptor("notion_create_page", "Create a generic page inside a database",
                 {{"database_id", prop("string")}, {"properties", prop("object")}}, {"properties"}),
      descriptor("notion_create_documentation", "Create a documentation page in Notion",
                 {{"title", prop("string")}, {"content", prop("string")}, {"database_id", prop("string")}},
                 {"title", "content"}),
      descriptor("notion_search_documentation", "Search documentation pages in Notion",
                 {{"query", prop("string")}, {"page_size", prop("integer", nullptr, py::integer(10))}}, {"query"}),
      descriptor("notion_create_task", "Create a task in Notion",
                 {{"title", prop("string")},
                  {"due_date", prop("string", "ISO 8601 date")},
                  {"assignee", prop("string")},
                  {"database_id", prop("string")}},
                 {"title"}),
      descriptor("notion_create_report", "Create a report page in Notion",
                 {{"title", prop("string")}, {"summary", prop("string")}, {"database_id", prop("string")}},
                 {"title", "summary"}),
      descriptor("notion_plan_campaign", "Plan a campaign in Notion",
                 {{"title", prop("string")},
                  {"objective", prop("string")},
                  {"start_date", prop("string")},
                  {"end_date", prop("string")},
                  {"database_id", prop("string")}},
                 {"title", "objective"}),
  });
}

// _list_databases reads nothing of its argument, so a Python caller may also
// pass None; every other tool method takes a dict only.
PyObject* py_list_databases(PyObject* self, PyObject* arg) {
  // The interpreter calls this through a C function pointer, so no C++ exception may leave it.
  // Whatever is thrown becomes the pending Python error, and nullptr reports it.
  try {
    auto& c = static_cast<Notion&>(*core::detail::connector_of(self));
    py::Obj args = py::Obj::borrow(arg);
    if (!args.is_none()) core::check_tool_args(args);
    // list_databases is a coroutine that works on the connector through a plain `this`, so a
    // reference to self goes along with it. release() hands the new coroutine object over to the
    // interpreter, which then owns it.
    return core::make_coroutine(c.list_databases(std::move(args)), py::Obj::borrow(self), "tool").release();
  } catch (...) {
    py::set_error_from_current_exception();
    return nullptr;
  }
}

// Works on its own copy of the entry and is constexpr, so kTools can still be a compile-time
// constant.
constexpr core::ToolEntry with_method(core::ToolEntry entry, PyCFunction py_method) {
  entry.py_method = py_method;
  return entry;
}

// Each entry pairs the tool's public name with the underscore name of its Python method. The same
// table serves both tool_table() and the class definition below. The first entry replaces the
// generated Python method with py_list_databases, which accepts None.
constexpr core::ToolEntry kTools[] = {
    with_method(core::tool<&Notion::list_databases>("notion_list_databases", "_list_databases"), py_list_databases),
    core::tool<&Notion::create_database>("notion_create_database", "_create_database"),
    core::tool<&Notion::query_database>("notion_query_database", "_query_database"),
    core::tool<&Notion::create_page>("notion_create_page", "_create_page"),
    core::tool<&Notion::create_documentation>("notion_create_documentation", "_create_documentation"),
    core::tool<&Notion::search_documentation>("notion_search_documentation", "_search_documentation"),
    core::tool<&Notion::create_task>("notion_create_task", "_create_task"),
    core::tool<&Notion::create_report>("notion_create_report", "_create_report"),
    core::tool<&Notion::plan_campaign>("notion_plan_campaign", "_plan_campaign"),
};

}  // namespace

// The span only views kTools, which has static storage, so callers may hold on to it.
std::span<const core::ToolEntry> Notion::tool_table() const { return kTools; }

// ---------------------------------------------------------------- construction

Notion::Notion(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs) : Connector(module) {
  // The slots follow the order of the names: a[0] is the key, a[1] the address and a[2] the
  // database. An argument that was not passed leaves a null Obj.
  auto a = core::bind_args(args, kwargs, {"notion_api_key", "base_url", "database_id"}, "NotionConnector");
  py::check_optional_str(a[0], "notion_api_key");
  // Unlike the other two, base_url may be left out but not passed as None: None is a non-null Obj,
  // so it reaches the type check and fails it.
  if (a[1]) py::check_arg(a[1], "base_url", &PyUnicode_Type);
  py::check_optional_str(a[2], "database_id");

  // An empty base_url means "not given": the default address, read per request.
  base_url = a[1] && a[1].truthy() ? a[1] : py::Obj();
  // None replaces a null Obj here, so these two Python attributes have a value even when the
  // argument was not given.
  notion_api_key = a[0] ? a[0] : py::none();
  database_id = a[2] ? a[2] : py::none();

  // Catches None as well as "". It has to come before the headers, whose Authorization value is
  // made by joining text to the key.
  if (is_empty(notion_api_key)) {
    py::log(logger(), "error", kMissingKey);
    py::exit_process(1);
  }

  // Built once, and notion_request sends this same dict every time. Authorization holds a finished
  // text, so a later change to notion_api_key would not reach it.
  headers = py::dict({{"Authorization", py::concat("Bearer ", notion_api_key)},
                      {"Content-Type", py::str("application/json")},
                      {"Notion-Version", py::str(kNotionVersion)}});
  tools = build_tools();
}

// The module attribute is looked up on every call, so a change to it affects the next request of a
// connector that has no base_url of its own.
std::string Notion::api_base() const { return base_url ? base_url.str_utf8() : module_str("NOTION_API_BASE"); }

// The null test must come first, since truthy() needs an object to ask.
bool is_empty(const py::Obj& v) { return !v || !v.truthy(); }

// ------------------------------------------------------------ request function

namespace {

// Changes a to z alone, whatever the locale: "get" becomes "GET", and other bytes stay as they
// are.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// The parameters are taken by value because a coroutine can outlive the caller's temporaries, such
// as the endpoint strings the tools put together.
core::Task<py::Obj> Notion::notion_request(std::string endpoint, std::string method, py::Obj data) {
  const std::string url = api_base() + "/" + endpoint;
  const double timeout = module_seconds("NOTION_REQUEST_TIMEOUT", kRequestTimeout);
  http::Request req;
  // The position of `data` decides its use: fourth for the query, fifth for the JSON body. "get"
  // takes the first branch, while "PATCH" or "DELETE" would go out as POST.
  if (ascii_upper(method) == "GET")
    req = core::build_request("GET", url, headers, data, {}, timeout);
  else
    req = core::build_request("POST", url, headers, {}, data, timeout);

  // Filled in the handler so that logging and building the answer happen after it has ended. A
  // successful request returns inside the try block, so the code below it always finds a value
  // here. Exceptions other than HttpError pass through to the caller.
  std::optional<core::HttpError> failure;
  try {
    http::Response resp = core::send_http(req);
    co_return core::json_body(resp);  // not JSON: the decoder's error goes to the dispatcher
  } catch (const core::HttpError& e) {
    failure = e;
  }
  py::log(logger(), "error", "Notion API error: " + failure->text());
  // The failure is an ordinary return value, so a tool that awaits this function needs no error
  // handling of its own and passes the dict on as its content.
  co_return py::dict({{"ok", py::boolean(false)}, {"error", failure->text_obj()}});
}

// This is a plain function, not a coroutine: it checks the arguments at once and then returns the
// task of notion_request. A wrong type therefore raises before any task exists, and the args and
// kwargs references are not needed later.
core::Task<py::Obj> Notion::py_notion_request(const py::Obj& args, const py::Obj& kwargs) {
  auto a = core::bind_args(args, kwargs, {"endpoint", "method", "data"}, "notion_request", 1);
  py::check_arg(a[0], "endpoint", &PyUnicode_Type);
  if (a[1]) py::check_arg(a[1], "method", &PyUnicode_Type);
  // None passes like an omitted argument; any other value has to be a dict.
  if (a[2] && !a[2].is_none()) py::check_arg(a[2], "data", &PyDict_Type);
  return notion_request(a[0].str_utf8(), a[1] ? a[1].str_utf8() : std::string("GET"), a[2]);
}

// ---------------------------------------------------------------- module

namespace {

// base_url as given, or the address requests go to without it.
PyObject* get_base_url(PyObject* self, void*) {
  try {
    auto& c = static_cast<Notion&>(*core::detail::connector_of(self));
    // Both branches give the caller a reference of its own, as a getter must. The member stays
    // null when no address was given, which is why this property needs its own getter instead of
    // core::field.
    return c.base_url ? c.base_url.new_ref() : c.module_attr("NOTION_API_BASE").release();
  } catch (...) {
    py::set_error_from_current_exception();
    return nullptr;
  }
}

// Sets the two attributes that api_base() and notion_request look up by name. Renaming one here
// means changing the look-up as well.
void init_module(const py::Obj& module) {
  module.set_attr("NOTION_API_BASE", py::str(kApiBase));
  module.set_attr("NOTION_REQUEST_TIMEOUT", py::real(kRequestTimeout));
}

// Ties the parts together for the module macro: how to construct a connector, its tool methods,
// the directly callable notion_request, the visible attributes and the module set-up. The
// signature is display text and has to be kept in step with the names bound in the constructor.
const core::ClassDef kDef = {
    .module_name = "pages_bridge",
    .class_name = "NotionConnector",
    .doc = "MCP server with tools over Notion databases and pages.",
    .signature = "(notion_api_key=None, base_url=NOTION_API_BASE, database_id=None)",
    .create = core::construct<Notion>,
    .tools = kTools,
    .methods = {core::async_method<&Notion::py_notion_request>("notion_request")},
    .fields =
        {
            {"base_url", get_base_url, nullptr, "Address the requests go to.", nullptr},
            core::field<&Notion::notion_api_key>("notion_api_key"),
            core::field<&Notion::database_id>("database_id"),
            core::field<&Notion::headers>("headers"),
        },
    .init_module = init_module,
};

}  // namespace

}  // namespace pages_bridge

// Stands at global scope, outside the namespace, so kDef needs its qualified name.
HALVARINE_MODULE(pages_bridge, pages_bridge::kDef)

// Notion connector (module pages_bridge, class NotionConnector).
//
// pages_bridge.cpp: module set-up, identity, descriptors, tool table,
//   constructor and the request function notion_request.
// database_tools.cpp: list, create and query databases; create a page from
//   caller-given properties.
// page_tools.cpp: documentation, task, report and campaign pages; search.
#pragma once

#include <span>
#include <string>

#include "module.h"

namespace pages_bridge {

// Per-phase time-out (connect, and the longest stall while sending or
// receiving) of notion_request, in seconds; the module attribute
// NOTION_REQUEST_TIMEOUT overrides it at call time.
inline constexpr double kRequestTimeout = 30.0;

class Notion : public core::Connector {
 public:
  Notion(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs);

  const core::Identity& identity() const override;
  std::span<const core::ToolEntry> tool_table() const override;

  // ---- state (Python attributes of the same names) ----
  // The constructor's base_url, or a null Obj when it was not given (or
  // given empty): requests then go to the module's NOTION_API_BASE as it
  // reads at call time.
  py::Obj base_url;
  py::Obj notion_api_key;  // str, never empty after construction
  py::Obj database_id;     // str or None: the fallback database
  py::Obj headers;         // dict: Authorization, Content-Type, Notion-Version

  // Where requests go: base_url when given, else NOTION_API_BASE.
  std::string api_base() const;

  // ---- request function ----
  // GET (method compared in upper case) sends `data` as query parameters;
  // any other method sends POST with `data` as the JSON body. Returns the
  // decoded JSON answer, or {"ok": False, "error": text} for a failing
  // status, a transport failure or a time-out (logged as "Notion API error:
  // ..."). A 2xx body that is not JSON raises json.JSONDecodeError.
  core::Task<py::Obj> notion_request(std::string endpoint, std::string method = "GET", py::Obj data = {});
  // Python: notion_request(endpoint, method="GET", data=None), exact types.
  core::Task<py::Obj> py_notion_request(const py::Obj& args, const py::Obj& kwargs);

  // ---- tools (database_tools.cpp) ----
  core::Task<py::Obj> list_databases(py::Obj args);   // notion_list_databases
  core::Task<py::Obj> create_database(py::Obj args);  // notion_create_database
  core::Task<py::Obj> query_database(py::Obj args);   // notion_query_database
  core::Task<py::Obj> create_page(py::Obj args);      // notion_create_page

  // ---- tools (page_tools.cpp) ----
  core::Task<py::Obj> create_documentation(py::Obj args);  // notion_create_documentation
  core::Task<py::Obj> search_documentation(py::Obj args);  // notion_search_documentation
  core::Task<py::Obj> create_task(py::Obj args);           // notion_create_task
  core::Task<py::Obj> create_report(py::Obj args);         // notion_create_report
  core::Task<py::Obj> plan_campaign(py::Obj args);         // notion_plan_campaign

  // The database a tool works on: its non-empty `database_id` argument,
  // else the connector's default (None when there is none).
  py::Obj resolve_database_id(const py::Obj& args) const;

 private:
  // Documentation and report pages: Name, a fixed Type and one paragraph.
  core::Task<py::Obj> typed_page(py::Obj args, const char* type_name, const char* text_key);
};

// Empty in the connector's sense: null, None, False, 0, "", [] or {}.
bool is_empty(const py::Obj& v);

// The `page_size` argument (default 10) capped at 100; no lower bound. A
// value that cannot be compared with 100 raises the comparison's TypeError.
py::Obj capped_page_size(const py::Obj& args);

// The content answered when no database id could be found.
inline constexpr const char* kMissingDatabaseId = "Missing database_id";

}  // namespace pages_bridge

// The page templates (documentation, task, report, campaign) and the search
// tool. Each template writes one page with a "Name" title and a fixed "Type"
// or "Status" into a database; a page with no database to go to is answered
// like the database tools answer it, without a request.
#include "pages_bridge.h"
#include "tool_args.h"

namespace pages_bridge {

namespace {

// {"text": {"content": value}}: the rich-text element of titles and text properties.
py::Obj plain_text(const py::Obj& value) { return py::dict({{"text", py::dict({{"content", value}})}}); }

py::Obj title_property(const py::Obj& value) { return py::dict({{"title", py::list({plain_text(value)})}}); }
py::Obj rich_text_property(const py::Obj& value) { return py::dict({{"rich_text", py::list({plain_text(value)})}}); }
py::Obj select_property(const char* name) { return py::dict({{"select", py::dict({{"name", py::str(name)}})}}); }
py::Obj date_property(const py::Obj& value) { return py::dict({{"date", py::dict({{"start", value}})}}); }

// One paragraph; its rich text stands under "text" and names its type.
py::Obj paragraph_block(const py::Obj& value) {
  py::Obj element = py::dict({{"type", py::str("text")}, {"text", py::dict({{"content", value}})}});
  return py::dict({{"object", py::str("block")},
                   {"type", py::str("paragraph")},
                   {"paragraph", py::dict({{"text", py::list({element})}})}});
}

py::Obj page_body(const py::Obj& database_id, const py::Obj& properties) {
  return py::dict({{"parent", py::dict({{"database_id", database_id}})}, {"properties", properties}});
}

// Adds `name` as a date property when the argument `key` is non-empty.
void add_date(const py::Obj& properties, const char* name, const py::Obj& args, const char* key) {
  if (py::Obj value = core::when_true(args, key)) properties.set(name, date_property(value));
}

}  // namespace

core::Task<py::Obj> Notion::typed_page(py::Obj args, const char* type_name, const char* text_key) {
  py::Obj id = resolve_database_id(args);
  if (is_empty(id)) co_return core::text_content(kMissingDatabaseId);

  py::Obj properties = py::dict({{"Name", title_property(core::required(args, "title"))},
                                 {"Type", select_property(type_name)}});
  py::Obj body = page_body(id, properties);
  body.set("children", py::list({paragraph_block(core::required(args, text_key))}));
  py::Obj result = co_await notion_request("pages", "POST", body);
  co_return core::json_content(result);
}

core::Task<py::Obj> Notion::create_documentation(py::Obj args) {
  co_return co_await typed_page(std::move(args), "Documentation", "content");
}

core::Task<py::Obj> Notion::create_report(py::Obj args) {
  co_return co_await typed_page(std::move(args), "Report", "summary");
}

core::Task<py::Obj> Notion::create_task(py::Obj args) {
  py::Obj id = resolve_database_id(args);
  if (is_empty(id)) co_return core::text_content(kMissingDatabaseId);

  py::Obj properties = py::dict({{"Name", title_property(core::required(args, "title"))},
                                 {"Status", select_property("Not Started")}});
  add_date(properties, "Due Date", args, "due_date");
  if (py::Obj assignee = core::when_true(args, "assignee")) properties.set("Assignee", rich_text_property(assignee));
  py::Obj result = co_await notion_request("pages", "POST", page_body(id, properties));
  co_return core::json_content(result);
}

core::Task<py::Obj> Notion::plan_campaign(py::Obj args) {
  py::Obj id = resolve_database_id(args);
  if (is_empty(id)) co_return core::text_content(kMissingDatabaseId);

  py::Obj title = core::required(args, "title");
  py::Obj objective = core::required(args, "objective");
  py::Obj properties = py::dict({{"Name", title_property(title)},
                                 {"Type", select_property("Campaign")},
                                 {"Objective", rich_text_property(objective)}});
  add_date(properties, "Start Date", args, "start_date");
  add_date(properties, "End Date", args, "end_date");
  py::Obj result = co_await notion_request("pages", "POST", page_body(id, properties));
  co_return core::json_content(result);
}

core::Task<py::Obj> Notion::search_documentation(py::Obj args) {
  py::Obj query = core::required(args, "query");
  py::Obj body = py::dict({{"query", query}, {"page_size", capped_page_size(args)}});
  py::Obj result = co_await notion_request("search", "POST", body);
  co_return core::json_content(result);
}

}  // namespace pages_bridge

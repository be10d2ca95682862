// Jira connector: one Jira Cloud site reached with Basic authentication (the
// account's e-mail address and an API token), and five tools: create an
// issue, apply a workflow transition, list a sprint's issues, create a
// sprint, search a project's issues. Every call goes through jira_request.
//
// The site is the constructor's base_url when one is given, else the module
// attribute JIRA_API_BASE (taken from the environment once at import, None
// when the variable is unset), read at call time. With neither the connector
// refuses to start: the credentials never go to a host nobody configured.
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "descriptor.h"
#include "module.h"
#include "py_http.h"
#include "tool_args.h"

namespace {

// Where the endpoints live below the site: the platform API (issues,
// transitions, search) and the agile API (boards and sprints).
constexpr const char* kPlatformApi = "/rest/api/3/";
constexpr const char* kAgileApi = "/rest/agile/1.0/";
constexpr double kRequestTimeout = 30.0;
// Method names as std::string: GCC 12 cannot pass a string literal to a
// coroutine's std::string parameter inside a co_await.
const std::string kGet = "GET";
const std::string kPost = "POST";

constexpr const char* kMissingCredentials =
    "Missing JIRA_API_TOKEN, JIRA_EMAIL, or JIRA_PROJECT_KEY environment variables";
constexpr const char* kMissingSite = "Missing JIRA_BASE_URL or JIRA_API_BASE environment variable";
constexpr const char* kNoSite = "No Jira site configured: set JIRA_API_BASE or pass base_url";

class Jira : public core::Connector {
 public:
  Jira(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs);

  const core::Identity& identity() const override;
  std::span<const core::ToolEntry> tool_table() const override;

  // ---- settings (exposed to Python as attributes of the same names) ----
  py::Obj api_token;    // str
  py::Obj email;        // str
  py::Obj project_key;  // str: the project jira_create_ticket files issues in
  py::Obj base_url;     // str or None: the site, when given
  py::Obj headers;      // dict: Authorization, Accept, Content-Type

  // Base64 of "email:api_token" in UTF-8, as the Basic credentials.
  py::Obj basic_auth() const;
  py::Obj py_basic_auth(const py::Obj& args, const py::Obj& kwargs);

  // One request below `api` on the site. GET carries `data` as query
  // parameters; any other method is sent as a POST with `data` as its JSON
  // body (none when None). Returns the decoded answer, or {"error": text}
  // when the exchange fails (transport failure or a status outside 2xx).
  core::Task<py::Obj> jira_request(std::string endpoint, std::string method = "GET", py::Obj data = {},
                                   std::string api = kPlatformApi);
  // Python: jira_request(endpoint, method="GET", data=None)
  core::Task<py::Obj> py_jira_request(const py::Obj& args, const py::Obj& kwargs);

  // ---- tools ----
  core::Task<py::Obj> create_ticket(py::Obj args);
  core::Task<py::Obj> update_status(py::Obj args);
  core::Task<py::Obj> list_sprint_issues(py::Obj args);
  core::Task<py::Obj> manage_sprint(py::Obj args);
  core::Task<py::Obj> project_progress(py::Obj args);

 private:
  std::string site() const;
  double request_timeout() const;
};

// ------------------------------------------- identity, descriptors, tool table

const core::Identity& Jira::identity() const {
  static const core::Identity id{"Jira", "jira-server", "1.0.0"};
  return id;
}

py::Obj build_tools() {
  using core::descriptor;
  using core::prop;
  return py::list({
      descriptor("jira_create_ticket", "Create a new Jira issue/ticket",
                 {{"summary", prop("string")},
                  {"description", prop("string")},
                  {"issue_type", prop("string", py::str("Task"))}},
                 {"summary", "description"}),
      descriptor("jira_update_status", "Update the status of a Jira issue",
                 {{"issue_id", prop("string")}, {"transition_id", prop("string")}}, {"issue_id", "transition_id"}),
      descriptor("jira_list_sprint_issues", "List all issues in a sprint",
                 {{"board_id", prop("string")}, {"sprint_id", prop("string")}}, {"board_id", "sprint_id"}),
      descriptor("jira_manage_sprint", "Create or update a sprint",
                 {{"board_id", prop("string")},
                  {"name", prop("string")},
                  {"goal", prop("string")},
                  {"start_date", prop("string")},
                  {"end_date", prop("string")}},
                 {"board_id", "name"}),
      descriptor("jira_project_progress", "Get project progress summary", {{"project_key", prop("string")}},
                 {"project_key"}),
  });
}

constexpr core::ToolEntry kTools[] = {
    core::tool<&Jira::create_ticket>("jira_create_ticket", "_create_ticket"),
    core::tool<&Jira::update_status>("jira_update_status", "_update_status"),
    core::tool<&Jira::list_sprint_issues>("jira_list_sprint_issues", "_list_sprint_issues"),
    core::tool<&Jira::manage_sprint>("jira_manage_sprint", "_manage_sprint"),
    core::tool<&Jira::project_progress>("jira_project_progress", "_project_progress"),
};

std::span<const core::ToolEntry> Jira::tool_table() const { return kTools; }

// ---------------------------------------------------------------- helpers

bool missing(const py::Obj& v) { return !v || py::missing_text(v); }
py::Obj or_none(const py::Obj& v) { return v ? v : py::none(); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A JQL string literal: the value's text form between double quotes, with
// its backslashes and double quotes escaped, so that it is one value and
// never part of the query's syntax.
py::Obj jql_string(const py::Obj& v) {
  py::Obj text = core::text_form(v)
                     .call_method("replace", {py::str("\\"), py::str("\\\\")})
                     .call_method("replace", {py::str("\""), py::str("\\\"")});
  return py::concat("\"", text, "\"");
}

// Plain text as the smallest rich-text document that holds it (the v3 API
// takes no plain strings for rich-text fields): one paragraph with one text
// node. Text nodes may not be empty, so an empty text is an empty document.
py::Obj text_document(const py::Obj& text) {
  py::Obj content = py::list();
  if (text.truthy()) {
    py::Obj node = py::dict({{"type", py::str("text")}, {"text", text}});
    content.append(py::dict({{"type", py::str("paragraph")}, {"content", py::list({node})}}));
  }
  return py::dict({{"type", py::str("doc")}, {"version", py::integer(1)}, {"content", content}});
}

// What a 204 No Content answer (a transition's, for one) reads as. Any
// other success must carry JSON.
py::Obj no_content(long status) {
  return py::dict({{"success", py::boolean(true)}, {"status_code", py::integer(status)}});
}

// ---------------------------------------------------------------- construction

Jira::Jira(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs) : Connector(module) {
  auto a = core::bind_args(args, kwargs, {"base_url", "api_token", "email", "project_key"}, "JiraConnector");
  const char* names[] = {"base_url", "api_token", "email", "project_key"};
  for (size_t i = 0; i < a.size(); ++i) py::check_optional_str(a[i], names[i]);

  api_token = or_none(a[1]);
  email = or_none(a[2]);
  project_key = or_none(a[3]);
  base_url = or_none(a[0]);

  if (missing(api_token) || missing(email) || missing(project_key)) {
    py::log(logger(), "error", kMissingCredentials);
    py::exit_process(1);
  }
  if (missing(base_url) && missing(module_attr("JIRA_API_BASE"))) {
    py::log(logger(), "error", kMissingSite);
    py::exit_process(1);
  }

  headers = py::dict({{"Authorization", py::concat("Basic ", basic_auth())},
                      {"Accept", py::str("application/json")},
                      {"Content-Type", py::str("application/json")}});
  tools = build_tools();
}

py::Obj Jira::basic_auth() const {
  py::Obj pair = py::str(":").call_method("join", {py::list({core::text_form(email), core::text_form(api_token)})});
  py::Obj encoded = py::import("base64").attr("b64encode").call({pair.call_method("encode", {py::str("utf-8")})});
  return encoded.call_method("decode", {py::str("utf-8")});
}

std::string Jira::site() const {
  if (!missing(base_url)) return base_url.str_utf8();
  py::Obj configured = module_attr("JIRA_API_BASE");
  if (missing(configured)) py::raise(PyExc_ValueError, kNoSite);
  return configured.to_str();
}

// A positive number from JIRA_REQUEST_TIMEOUT, else the default.
double Jira::request_timeout() const { return module_seconds("JIRA_REQUEST_TIMEOUT", kRequestTimeout); }

// ------------------------------------------------------------ request function

core::Task<py::Obj> Jira::jira_request(std::string endpoint, std::string method, py::Obj data, std::string api) {
  const std::string url = site() + api + endpoint;
  http::Request req;
  if (upper(method) == "GET")
    req = core::build_request("GET", url, headers, data, {}, request_timeout());
  else
    req = core::build_request("POST", url, headers, {}, data, request_timeout());
  try {
    http::Response resp = core::send_http(req);
    if (resp.status == 204 && resp.body.empty()) co_return no_content(resp.status);
    co_return core::json_body(resp);  // a body that is not JSON fails the call
  } catch (const core::HttpError& e) {
    py::log(logger(), "error", "Jira API error: " + e.text());
    co_return py::dict({{"error", e.text_obj()}});
  }
}

// Checks and binds the arguments at once and returns the request's Task.
core::Task<py::Obj> Jira::py_jira_request(const py::Obj& args, const py::Obj& kwargs) {
  auto a = core::bind_args(args, kwargs, {"endpoint", "method", "data"}, "jira_request", 1);
  py::check_arg(a[0], "endpoint", &PyUnicode_Type);
  if (a[1]) py::check_arg(a[1], "method", &PyUnicode_Type);
  if (a[2] && !a[2].is_none()) py::check_arg(a[2], "data", &PyDict_Type);
  return jira_request(a[0].str_utf8(), a[1] ? a[1].str_utf8() : std::string("GET"), a[2]);
}

py::Obj Jira::py_basic_auth(const py::Obj& args, const py::Obj& kwargs) {
  core::bind_args(args, kwargs, {}, "_basic_auth");
  return basic_auth();
}

// ---------------------------------------------------------------- tools

core::Task<py::Obj> Jira::create_ticket(py::Obj args) {
  py::Obj summary = core::required(args, "summary");
  py::Obj description = core::required(args, "description");
  py::Obj issue_type = core::optional(args, "issue_type", py::str("Task"));
  if (description.is_str()) description = text_document(description);
  py::Obj fields = py::dict({{"project", py::dict({{"key", project_key}})},
                             {"summary", summary},
                             {"description", description},
                             {"issuetype", py::dict({{"name", issue_type}})}});
  py::Obj body = py::dict({{"fields", fields}});
  co_return core::json_content(co_await jira_request(std::string("issue"), kPost, body));
}

core::Task<py::Obj> Jira::update_status(py::Obj args) {
  py::Obj issue_id = core::required(args, "issue_id");
  py::Obj transition_id = core::required(args, "transition_id");
  std::string endpoint = "issue/" + core::segment(issue_id) + "/transitions";
  py::Obj body = py::dict({{"transition", py::dict({{"id", transition_id}})}});
  co_return core::json_content(co_await jira_request(endpoint, kPost, body));
}

core::Task<py::Obj> Jira::list_sprint_issues(py::Obj args) {
  py::Obj board_id = core::required(args, "board_id");
  py::Obj sprint_id = core::required(args, "sprint_id");
  std::string endpoint = "board/" + core::segment(board_id) + "/sprint/" + core::segment(sprint_id) + "/issue";
  co_return core::json_content(co_await jira_request(endpoint, kGet, py::none(), kAgileApi));
}

core::Task<py::Obj> Jira::manage_sprint(py::Obj args) {
  py::Obj name = core::required(args, "name");
  py::Obj board_id = core::required(args, "board_id");
  py::Obj body = py::dict({{"name", name}, {"originBoardId", board_id}});
  // Optional members go in whenever present, null included.
  const std::pair<const char*, const char*> optional_members[] = {
      {"goal", "goal"}, {"start_date", "startDate"}, {"end_date", "endDate"}};
  for (const auto& [arg, member] : optional_members)
    if (py::Obj v = args.get(arg)) body.set(member, v);
  co_return core::json_content(co_await jira_request(std::string("sprint"), kPost, body, kAgileApi));
}

core::Task<py::Obj> Jira::project_progress(py::Obj args) {
  py::Obj key = core::required(args, "project_key");
  // "*navigable" asks for the fields of each issue, not its id alone.
  py::Obj query = py::dict({{"jql", py::concat("project = ", jql_string(key))}, {"fields", py::str("*navigable")}});
  co_return core::json_content(co_await jira_request(std::string("search/jql"), kGet, query));
}

// ---------------------------------------------------------------- module

void init_module(const py::Obj& module) {
  // Read once, here; None when the variable is unset (no built-in site).
  module.set_attr("JIRA_API_BASE", py::getenv_obj("JIRA_API_BASE"));
  module.set_attr("JIRA_REQUEST_TIMEOUT", py::real(kRequestTimeout));
}

const core::ClassDef kDef = {
    .module_name = "tickets_bridge",
    .class_name = "JiraConnector",
    .doc = "MCP server with tools over one Jira Cloud site.",
    .signature = "(base_url=None, api_token=None, email=None, project_key=None)",
    .create = core::construct<Jira>,
    .tools = kTools,
    .methods =
        {
            core::async_method<&Jira::py_jira_request>("jira_request"),
            core::sync_method<&Jira::py_basic_auth>("_basic_auth"),
        },
    .fields =
        {
            core::field<&Jira::api_token>("api_token"),
            core::field<&Jira::email>("email"),
            core::field<&Jira::project_key>("project_key"),
            core::field<&Jira::base_url>("base_url"),
            core::field<&Jira::headers>("headers"),
        },
    .init_module = init_module,
};

}  // namespace

HALVARINE_MODULE(tickets_bridge, kDef)

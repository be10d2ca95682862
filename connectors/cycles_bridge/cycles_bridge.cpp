// Linear connector: five tools over the Linear GraphQL API, each one fixed
// GraphQL document whose variables are the tool's argument object (members
// renamed to the document's camel-case variables). Every call goes through
// linear_request: one POST of {"query", "variables"} to LINEAR_API_BASE.
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>

#include "descriptor.h"
#include "module.h"
#include "py_http.h"
#include "tool_args.h"

namespace {

constexpr const char* kApiBase = "https://api.linear.app/graphql";
constexpr double kRequestTimeout = 30.0;
constexpr const char* kMissingKey = "Missing LINEAR_API_KEY environment variable";

// ------------------------------------------------------------ documents
// Sent byte for byte as the `query` of each request: a leading line feed,
// the lines at their indentation, and eight blanks after the last line feed.

constexpr const char* kCreateIssue = R"gql(
        mutation CreateIssue($title: String!, $description: String, $teamId: String!) {
          issueCreate(input: {title: $title, description: $description, teamId: $teamId}) {
            success
            issue { id title description }
          }
        }
        )gql";

constexpr const char* kUpdateIssue = R"gql(
        mutation UpdateIssue($issueId: String!, $statusId: String!) {
          issueUpdate(id: $issueId, input: {stateId: $statusId}) {
            success
            issue { id title state { id name } }
          }
        }
        )gql";

constexpr const char* kCycleIssues = R"gql(
        query GetCycleIssues($cycleId: String!) {
          cycle(id: $cycleId) {
            id
            name
            issues { nodes { id title state { name } } }
          }
        }
        )gql";

// The service's cycle input and cycle type name the dates startsAt/endsAt,
// typed DateTime; the variables keep the tool's names (startDate, endDate).
constexpr const char* kCreateCycle = R"gql(
        mutation CreateCycle($teamId: String!, $name: String!, $startDate: DateTime!, $endDate: DateTime!) {
          cycleCreate(input: {teamId: $teamId, name: $name, startsAt: $startDate, endsAt: $endDate}) {
            success
            cycle { id name startsAt endsAt }
          }
        }
        )gql";

constexpr const char* kProjectProgress = R"gql(
        query GetProjectProgress($projectId: String!) {
          project(id: $projectId) {
            id
            name
            progress
            issues { nodes { id title state { name } } }
          }
        }
        )gql";

// ------------------------------------------------------------ helpers

struct Rename {
  const char* arg;  // the tool's argument name
  const char* var;  // the document's variable name
};

// The document's variables from the argument object: every member in its
// order and with its value unchanged, renamed where `renames` says so. When
// both names of one variable are given, the later member's value is sent.
py::Obj variables_from(const py::Obj& args, std::initializer_list<Rename> renames) {
  py::Obj vars = py::dict();
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(args.get(), &pos, &k, &v)) {
    py::Obj key = py::Obj::borrow(k);
    // Compared without encoding: a name holding a lone surrogate is copied
    // like any other.
    if (key.is_str()) {
      for (const Rename& r : renames)
        if (PyUnicode_CompareWithASCIIString(k, r.arg) == 0) key = py::str(r.var);
    }
    vars.set(key, py::Obj::borrow(v));
  }
  return vars;
}

// ------------------------------------------------------------ connector

class Linear : public core::Connector {
 public:
  Linear(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs) : Connector(module) {
    auto a = core::bind_args(args, kwargs, {"linear_api_key"}, "LinearConnector");
    py::check_optional_str(a[0], "linear_api_key");
    linear_api_key = a[0] ? a[0] : py::none();
    if (py::missing_text(linear_api_key)) {
      py::log(logger(), "error", kMissingKey);
      py::exit_process(1);
    }
    // A personal API key is the whole Authorization value; the service
    // refuses it behind "Bearer ".
    headers = py::dict({{"Authorization", linear_api_key}, {"Content-Type", py::str("application/json")}});

    using core::descriptor;
    using core::prop;
    tools = py::list({
        descriptor("linear_create_issue", "Create a new issue in Linear",
                   {{"title", prop("string")}, {"description", prop("string")}, {"team_id", prop("string")}},
                   {"title", "team_id"}),
        descriptor("linear_update_issue_status", "Update an issue's status in Linear",
                   {{"issue_id", prop("string")}, {"status_id", prop("string")}}, {"issue_id", "status_id"}),
        descriptor("linear_list_cycle_issues", "List all issues in a given cycle", {{"cycle_id", prop("string")}},
                   {"cycle_id"}),
        descriptor("linear_manage_cycle", "Create or update a cycle",
                   {{"team_id", prop("string")},
                    {"name", prop("string")},
                    {"start_date", prop("string")},
                    {"end_date", prop("string")}},
                   {"team_id", "name"}),
        descriptor("linear_project_progress", "Get progress summary for a project", {{"project_id", prop("string")}},
                   {"project_id"}),
    });
  }

  const core::Identity& identity() const override {
    static const core::Identity id{"Linear", "linear-server", "1.0.0"};
    return id;
  }
  std::span<const core::ToolEntry> tool_table() const override;

  // The service's decoded answer, or {"error": text} after an HTTP failure
  // (a status outside 200-299, a time-out, a transport failure). A 2xx body
  // that is not JSON raises the decoder's error.
  core::Task<py::Obj> linear_request(py::Obj query, py::Obj variables) {
    py::Obj vars = variables && variables.truthy() ? variables : py::dict();
    py::Obj body = py::dict({{"query", query}, {"variables", vars}});
    http::Request req = core::build_request("POST", module_str("LINEAR_API_BASE"), headers, {}, body,
                                            module_seconds("LINEAR_REQUEST_TIMEOUT", kRequestTimeout));
    try {
      http::Response resp = core::send_http(req);
      co_return core::json_body(resp);
    } catch (const core::HttpError& e) {
      py::log(logger(), "error", "Linear API error: " + e.text());
      co_return py::dict({{"error", e.text_obj()}});
    }
  }

  // linear_request(query, variables=None) as Python sees it: types checked
  // at the call.
  core::Task<py::Obj> py_linear_request(const py::Obj& args, const py::Obj& kwargs) {
    auto a = core::bind_args(args, kwargs, {"query", "variables"}, "linear_request", 1);
    py::check_arg(a[0], "query", &PyUnicode_Type);
    if (a[1] && !a[1].is_none()) py::check_arg(a[1], "variables", &PyDict_Type);
    return linear_request(a[0], a[1]);
  }

  // --- tools: one document each, the answer as indented JSON text

  core::Task<py::Obj> create_issue(py::Obj args) {
    py::Obj vars = variables_from(args, {{"team_id", "teamId"}});
    co_return core::json_content(co_await linear_request(py::str(kCreateIssue), vars));
  }

  core::Task<py::Obj> update_issue_status(py::Obj args) {
    py::Obj vars = variables_from(args, {{"issue_id", "issueId"}, {"status_id", "statusId"}});
    co_return core::json_content(co_await linear_request(py::str(kUpdateIssue), vars));
  }

  core::Task<py::Obj> list_cycle_issues(py::Obj args) {
    py::Obj vars = variables_from(args, {{"cycle_id", "cycleId"}});
    co_return core::json_content(co_await linear_request(py::str(kCycleIssues), vars));
  }

  core::Task<py::Obj> manage_cycle(py::Obj args) {
    py::Obj vars =
        variables_from(args, {{"team_id", "teamId"}, {"start_date", "startDate"}, {"end_date", "endDate"}});
    co_return core::json_content(co_await linear_request(py::str(kCreateCycle), vars));
  }

  core::Task<py::Obj> project_progress(py::Obj args) {
    py::Obj vars = variables_from(args, {{"project_id", "projectId"}});
    co_return core::json_content(co_await linear_request(py::str(kProjectProgress), vars));
  }

  py::Obj linear_api_key, headers;
};

constexpr core::ToolEntry kTools[] = {
    core::tool<&Linear::create_issue>("linear_create_issue", "_create_issue"),
    core::tool<&Linear::update_issue_status>("linear_update_issue_status", "_update_issue_status"),
    core::tool<&Linear::list_cycle_issues>("linear_list_cycle_issues", "_list_cycle_issues"),
    core::tool<&Linear::manage_cycle>("linear_manage_cycle", "_manage_cycle"),
    core::tool<&Linear::project_progress>("linear_project_progress", "_project_progress"),
};

std::span<const core::ToolEntry> Linear::tool_table() const { return kTools; }

void init_module(const py::Obj& module) {
  module.set_attr("LINEAR_API_BASE", py::str(kApiBase));
  module.set_attr("LINEAR_REQUEST_TIMEOUT", py::real(kRequestTimeout));
}

const core::ClassDef kDef = {
    .module_name = "cycles_bridge",
    .class_name = "LinearConnector",
    .doc = "MCP server with tools over Linear issues, cycles and projects.",
    .signature = "(linear_api_key=None)",
    .create = core::construct<Linear>,
    .tools = kTools,
    .methods = {core::async_method<&Linear::py_linear_request>("linear_request")},
    .fields = {core::field<&Linear::linear_api_key>("linear_api_key"), core::field<&Linear::headers>("headers")},
    .init_module = init_module,
};

}  // namespace

HALVARINE_MODULE(cycles_bridge, kDef)

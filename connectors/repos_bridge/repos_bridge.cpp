// GitHub connector: identity, descriptors and tool table first, then the
// constructor, the request function gh_request and the module set-up. The
// tools live in repo_tools.cpp and branch_tools.cpp.
#include "repos_bridge.h"

#include <optional>
#include <string>
#include <utility>

#include "descriptor.h"
#include "py_http.h"
#include "tool_args.h"

namespace repos_bridge {

namespace {

// Only the starting value. init_module copies it to the module attribute GITHUB_API_BASE, and
// gh_request reads the attribute, not this constant.
constexpr const char* kApiBase = "https://api.github.com";
constexpr const char* kMissingToken = "Missing GITHUB_TOKEN environment variable";

}  // namespace

// ------------------------------------------- identity, descriptors, tool table

const core::Identity& GitHub::identity() const {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const core::Identity id{"GitHub", "github-server", "1.1.0"};
  return id;
}

namespace {

using Members = std::initializer_list<std::pair<std::string_view, py::Obj>>;

// A property schema: "type" first, then the given members in their order
// (description, items, enum, default).
py::Obj prop(const char* type, Members more = {}) {
  // For example, prop("integer", {{"default", py::integer(30)}}) gives {"type": "integer",
  // "default": 30}. With no further members only "type" is set.
  py::Obj p = py::dict({{"type", py::str(type)}});
  for (const auto& [name, value] : more) p.set(name, value);
  return p;
}

py::Obj text(const char* s) { return py::str(s); }
py::Obj str_prop() { return prop("string"); }
py::Obj int_prop() { return prop("integer"); }
// The element schema is nested under "items": {"type": "array", "items": {"type": "string"}}.
py::Obj str_list_prop() { return prop("array", {{"items", py::dict({{"type", text("string")}})}}); }

// Builds the descriptor list that the constructor stores in tools. Each name here must also stand
// in kTools, which ties it to its method. The defaults shown to clients (30 per page, state
// "open", type "owner", merge method "merge") are repeated by hand in the methods of
// repo_tools.cpp, so change both places together.
py::Obj build_tools() {
  using core::descriptor;
  return py::list({
      descriptor("gh_list_repos", "List repositories for an authenticated user or organization",
                 {{"owner",
                   prop("string", {{"description",
                                    text("Owner username or org. If omitted, lists authenticated user's repos")}})},
                  {"type", prop("string", {{"description", text("all, owner, public, private, member")},
                                           {"default", text("owner")}})},
                  {"per_page", prop("integer", {{"default", py::integer(30)}})}}),
      descriptor("gh_get_repo", "Get repository details", {{"owner", str_prop()}, {"repo", str_prop()}},
                 {"owner", "repo"}),
      descriptor("gh_create_issue", "Create an issue on a repository",
                 {{"owner", str_prop()},
                  {"repo", str_prop()},
                  {"title", str_prop()},
                  {"body", str_prop()},
                  {"assignees", str_list_prop()},
                  {"labels", str_list_prop()}},
                 {"owner", "repo", "title"}),
      descriptor("gh_list_issues", "List issues for a repository",
                 {{"owner", str_prop()}, {"repo", str_prop()}, {"state", prop("string", {{"default", text("open")}})}}),
      descriptor("gh_create_pull_request", "Create a pull request",
                 {{"owner", str_prop()},
                  {"repo", str_prop()},
                  {"title", str_prop()},
                  {"head", str_prop()},
                  {"base", str_prop()},
                  {"body", str_prop()}},
                 {"owner", "repo", "title", "head", "base"}),
      descriptor("gh_merge_pull_request", "Merge a pull request",
                 {{"owner", str_prop()},
                  {"repo", str_prop()},
                  {"pull_number", int_prop()},
                  {"merge_method",
                   prop("string", {{"enum", py::list({text("merge"), text("squash"), text("rebase")})},
                                   {"default", text("merge")}})}},
                 {"owner", "repo", "pull_number"}),
      descriptor("gh_create_branch", "Create a branch from a reference (sha or branch)",
                 {{"owner", str_prop()},
                  {"repo", str_prop()},
                  {"new_branch", str_prop()},
                  {"from_ref", prop("string", {{"description", text("branch name or commit SHA")}})}},
                 {"owner", "repo", "new_branch", "from_ref"}),
      descriptor("gh_delete_branch", "Delete a branch (refs/heads/<branch>)",
                 {{"owner", str_prop()}, {"repo", str_prop()}, {"branch", str_prop()}}, {"owner", "repo", "branch"}),
      descriptor("gh_create_or_update_file", "Create or update a file in a repository (commits change)",
                 {{"owner", str_prop()},
                  {"repo", str_prop()},
                  {"path", str_prop()},
                  {"message", str_prop()},
                  {"content_base64", str_prop()},
                  {"branch", str_prop()}},
                 {"owner", "repo", "path", "message", "content_base64"}),
      descriptor("gh_get_file", "Get a file's content from a repository",
                 {{"owner", str_prop()}, {"repo", str_prop()}, {"path", str_prop()}, {"ref", str_prop()}},
                 {"owner", "repo", "path"}),
      descriptor("gh_list_pull_requests", "List pull requests for a repository",
                 {{"owner", str_prop()}, {"repo", str_prop()}, {"state", prop("string", {{"default", text("open")}})}}),
      descriptor("gh_add_comment", "Add comment to issue or PR",
                 {{"owner", str_prop()}, {"repo", str_prop()}, {"issue_number", int_prop()}, {"body", str_prop()}},
                 {"owner", "repo", "issue_number", "body"}),
      descriptor("gh_search_code", "Search code using GitHub code search",
                 {{"query", str_prop()}, {"per_page", prop("integer", {{"default", py::integer(30)}})}}, {"query"}),
      descriptor("gh_run_workflow", "Dispatch a repository workflow (workflow_dispatch event)",
                 {{"owner", str_prop()},
                  {"repo", str_prop()},
                  {"workflow_id", str_prop()},
                  {"ref", str_prop()},
                  {"inputs", prop("object")}},
                 {"owner", "repo", "workflow_id", "ref"}),
  });
}

// Ties each public tool name to the method that serves it. The first string must equal the name in
// build_tools, so a new tool needs an entry in both. The table is a compile-time constant shared
// by tool_table() and kDef.
constexpr core::ToolEntry kTools[] = {
    core::tool<&GitHub::list_repos>("gh_list_repos", "_list_repos"),
    core::tool<&GitHub::get_repo>("gh_get_repo", "_get_repo"),
    core::tool<&GitHub::create_issue>("gh_create_issue", "_create_issue"),
    core::tool<&GitHub::list_issues>("gh_list_issues", "_list_issues"),
    core::tool<&GitHub::create_pr>("gh_create_pull_request", "_create_pr"),
    core::tool<&GitHub::merge_pr>("gh_merge_pull_request", "_merge_pr"),
    core::tool<&GitHub::create_branch>("gh_create_branch", "_create_branch"),
    core::tool<&GitHub::delete_branch>("gh_delete_branch", "_delete_branch"),
    core::tool<&GitHub::create_or_update_file>("gh_create_or_update_file", "_create_or_update_file"),
    core::tool<&GitHub::get_file>("gh_get_file", "_get_file"),
    core::tool<&GitHub::list_prs>("gh_list_pull_requests", "_list_prs"),
    core::tool<&GitHub::add_comment>("gh_add_comment", "_add_comment"),
    core::tool<&GitHub::search_code>("gh_search_code", "_search_code"),
    core::tool<&GitHub::run_workflow>("gh_run_workflow", "_run_workflow"),
};

}  // namespace

// The span views the static table without copying it, so it stays valid independently of this
// object.
std::span<const core::ToolEntry> GitHub::tool_table() const { return kTools; }

// ---------------------------------------------------------------- constructor

GitHub::GitHub(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs) : Connector(module) {
  auto a = core::bind_args(args, kwargs, {"github_token"}, "GitHubConnector");
  py::check_optional_str(a[0], "github_token");
  // An argument that was not passed leaves a null Obj in its slot. It is turned into None here so
  // that token always holds a real Python object.
  token = a[0] ? a[0] : py::none();
  // None and the empty string are treated alike. Construction goes no further without a token, so
  // the header below can rely on a non-empty one.
  if (!token.truthy()) {
    py::log(logger(), "error", kMissingToken);
    py::exit_process(1);
  }
  // Built once from token. gh_request sends this dict and does not look at token again, so a
  // different token takes effect only through the Authorization entry.
  headers = py::dict({{"Authorization", py::concat("Bearer ", token)},
                      {"Accept", py::str("application/vnd.github+json")},
                      {"X-GitHub-Api-Version", py::str("2022-11-28")},
                      {"Content-Type", py::str("application/json")}});
  tools = build_tools();
}

// ---------------------------------------------------------------- helpers

py::Obj strict(const py::Obj& args, std::string_view key) {
  // required() deals with an absent key, and the test below adds the key that is present but null:
  // {"owner": None} raises KeyError('owner'). Only null is tested there, so an empty string or 0
  // passes that test.
  py::Obj v = core::required(args, key);
  if (v.is_none()) raise_missing(key);
  return v;
}

void raise_missing(std::string_view key) {
  // The key itself becomes the exception's value, which is why Python prints it in quotes.
  // PyErr_SetObject takes its own reference, so the temporary string may go away before
  // raise_current() throws.
  PyErr_SetObject(PyExc_KeyError, py::str(key).get());
  py::raise_current();
}

std::string repo_path(const py::Obj& owner, const py::Obj& repo) {
  // "octo" and "demo" give "repos/octo/demo". There is no slash at either end: callers append
  // parts such as "/issues", and gh_request supplies the one in front. A slash inside a value is
  // encoded and cannot start a new segment.
  return "repos/" + core::segment(owner) + "/" + core::segment(repo);
}

double GitHub::request_timeout() const { return module_seconds("GITHUB_REQUEST_TIMEOUT", kRequestTimeout); }

// ------------------------------------------------------------ request function

core::Task<py::Obj> GitHub::gh_request(std::string method, std::string endpoint, py::Obj params,
                                       py::Obj json_data) {
  // Leading slashes are skipped so that the join below has exactly one: "//user/repos" gives start
  // 2 and leaves "user/repos". An endpoint that is empty or all slashes gives npos, which must not
  // reach substr(), as it would throw; the URL is then the base and "/".
  size_t start = endpoint.find_first_not_of('/');
  std::string url = module_str("GITHUB_API_BASE") + "/" + (start == std::string::npos ? "" : endpoint.substr(start));
  // Base address and time-out are both looked up during the call, so a changed module attribute
  // applies from the next request on. params and json_data are handed over as they came, null or
  // None included.
  http::Request req = core::build_request(std::move(method), http::escape_url(url), headers, params,
                                          json_data, request_timeout());
  // The exchange is complete when this returns. The coroutine does not suspend here, so r can be
  // read at once.
  http::Result r = core::perform_http(req);

  // Collects both kinds of failure, no response at all and a response with an error status, so
  // that they share the logging and the error dict below. A success returns before that point.
  std::optional<core::HttpError> failure;
  if (!r.response) {
    failure = core::HttpError::from_failure(*r.failure);
  } else if (r.response->status == 204) {
    // A 204 carries no body, so it must be caught before the JSON decoding, which would raise on
    // empty text.
    co_return py::dict({{"status", py::str("ok")}, {"http_status", py::integer(204)}});
  } else if (!r.response->ok()) {
    // The response is moved into failure, so from here on its body is reached through
    // failure->response() and no longer through r.
    failure = core::HttpError::from_status(std::move(*r.response));
  }
  // A success whose body is not JSON raises the decoder's error.
  if (!failure) co_return core::json_body(*r.response);

  // Logged before the body is decoded, so the entry is written even if the decoding below throws.
  py::log(logger(), "error", "GitHub API error: " + failure->text() + " - " + core::response_repr(*failure));
  py::Obj error;
  // Null when no response arrived, for instance on a refused connection. The failure's own text is
  // then used instead.
  if (const http::Response* resp = failure->response()) {
    try {
      // Keeps GitHub's explanation as structured data: a 404 with {"message": "Not Found"} comes
      // back as {"ok": False, "error": {"message": "Not Found"}}.
      error = core::json_body(*resp);
    } catch (const py::Error& e) {
      // An error body that is not JSON is expected, and its decoding error is dropped in favour of
      // the text below. Exceptions that do not count as ordinary carry on to the caller.
      if (!e.is_ordinary()) throw;
    }
  }
  // Still a null Obj if there was no response or its body could not be decoded. A body of JSON
  // null decodes to None, which is an object, and is kept.
  if (!error) error = failure->text_obj();
  co_return py::dict({{"ok", py::boolean(false)}, {"error", error}});
}

// Checks and binds the arguments at once and returns the request's Task; not
// a coroutine itself, because its parameters are references.
core::Task<py::Obj> GitHub::py_gh_request(const py::Obj& args, const py::Obj& kwargs) {
  auto a = core::bind_args(args, kwargs, {"method", "endpoint", "params", "json_data"}, "gh_request", 2);
  py::check_arg(a[0], "method", &PyUnicode_Type);
  py::check_arg(a[1], "endpoint", &PyUnicode_Type);
  // An omitted argument is a null Obj and an explicit None is an object, so both are tested before
  // the dict check. gh_request accepts either.
  if (a[2] && !a[2].is_none()) py::check_arg(a[2], "params", &PyDict_Type);
  if (a[3] && !a[3].is_none()) py::check_arg(a[3], "json_data", &PyDict_Type);
  // gh_request takes its parameters by value, so the Task holds its own strings and references and
  // does not depend on args and kwargs staying alive.
  return gh_request(a[0].str_utf8(), a[1].str_utf8(), a[2], a[3]);
}

// ---------------------------------------------------------------- module

namespace {

void init_module(const py::Obj& module) {
  // These two names must match those that gh_request and request_timeout() look up. They are
  // module attributes so that Python code can change them without rebuilding.
  module.set_attr("GITHUB_API_BASE", py::str(kApiBase));
  module.set_attr("GITHUB_REQUEST_TIMEOUT", py::real(kRequestTimeout));
}

// Describes the Python class and module to the connector core. The members are designated
// initialisers, so they must stay in the order ClassDef declares them. GitHubConnector is also the
// name the constructor gives bind_args.
const core::ClassDef kDef = {
    .module_name = "repos_bridge",
    .class_name = "GitHubConnector",
    .doc = "MCP server with tools over the GitHub REST API.",
    .signature = "(github_token=None)",
    .create = core::construct<GitHub>,
    .tools = kTools,
    .methods = {core::async_method<&GitHub::py_gh_request>("gh_request")},
    .fields = {core::field<&GitHub::token>("token"), core::field<&GitHub::headers>("headers")},
    .init_module = init_module,
};

}  // namespace

}  // namespace repos_bridge

// Stands outside the namespace, hence the qualified name. Its first argument repeats .module_name,
// and the two must agree, as Python finds an extension module's entry point by the module's name.
HALVARINE_MODULE(repos_bridge, repos_bridge::kDef)

// Repository, issue and pull-request tools: one gh_request call each, whose
// result goes back whole as indented JSON text (error objects included).
#include <string>

#include "repos_bridge.h"
#include "tool_args.h"

namespace repos_bridge {

// A non-empty owner picks the public listing, so "octo" gives users/octo/repos, while a missing or
// empty one falls through to user/repos. The arguments come by value, here and in the other tools,
// because the coroutine frame must hold them across co_await.
core::Task<py::Obj> GitHub::list_repos(py::Obj args) {
  py::Obj owner = core::optional(args, "owner");
  std::string endpoint;
  py::Obj params;
  if (owner.truthy()) {
    endpoint = "users/" + core::segment(owner) + "/repos";
    params = py::dict({{"per_page", core::optional(args, "per_page", py::integer(30))}});
  } else {
    // The token holder's own repositories; only here does `type` apply.
    endpoint = "user/repos";
    params = py::dict({{"per_page", core::optional(args, "per_page", py::integer(30))},
                       {"type", core::optional(args, "type", py::str("owner"))}});
  }
  co_return core::json_content(co_await gh_request("GET", endpoint, params));
}

core::Task<py::Obj> GitHub::get_repo(py::Obj args) {
  // Both names are read before the request is made, so a missing or null one raises KeyError and
  // nothing is sent.
  py::Obj owner = strict(args, "owner");
  py::Obj repo = strict(args, "repo");
  co_return core::json_content(co_await gh_request("GET", repo_path(owner, repo)));
}

core::Task<py::Obj> GitHub::create_issue(py::Obj args) {
  py::Obj owner = strict(args, "owner");
  py::Obj repo = strict(args, "repo");
  py::Obj body = py::dict({{"title", strict(args, "title")}});
  // A member for which when_true gives a null Obj is left out of the JSON altogether instead of
  // being sent as null.
  for (const char* name : {"body", "assignees", "labels"})
    if (py::Obj v = core::when_true(args, name)) body.set(name, v);
  // The empty third argument is params. The body has to be fourth, or it would go out as the query
  // string.
  co_return core::json_content(co_await gh_request("POST", repo_path(owner, repo) + "/issues", {}, body));
}

core::Task<py::Obj> GitHub::list_issues(py::Obj args) {
  py::Obj owner = core::optional(args, "owner");
  py::Obj repo = core::optional(args, "repo");
  py::Obj params = py::dict({{"state", core::optional(args, "state", py::str("open"))}});
  // Without both, the listing would quietly widen to every repository the
  // token can see; one given alone is a mistake to report.
  if (owner.truthy() != repo.truthy()) raise_missing(owner.truthy() ? "repo" : "owner");
  // Past the check above, owner and repo are either both set or both unset, so testing owner alone
  // is enough.
  std::string endpoint = owner.truthy() ? repo_path(owner, repo) + "/issues" : std::string("issues");
  co_return core::json_content(co_await gh_request("GET", endpoint, params));
}

core::Task<py::Obj> GitHub::create_pr(py::Obj args) {
  py::Obj owner = strict(args, "owner");
  py::Obj repo = strict(args, "repo");
  py::Obj body = py::dict();
  // These three are required. The first one missing, in this order, raises KeyError naming it.
  for (const char* name : {"title", "head", "base"}) body.set(name, strict(args, name));
  if (py::Obj v = core::when_true(args, "body")) body.set("body", v);
  co_return core::json_content(co_await gh_request("POST", repo_path(owner, repo) + "/pulls", {}, body));
}

core::Task<py::Obj> GitHub::merge_pr(py::Obj args) {
  py::Obj owner = strict(args, "owner");
  py::Obj repo = strict(args, "repo");
  py::Obj number = strict(args, "pull_number");
  py::Obj body = py::dict({{"merge_method", core::optional(args, "merge_method", py::str("merge"))}});
  // The number is encoded as one path segment like the names: pull_number 7 gives
  // repos/octo/demo/pulls/7/merge.
  std::string endpoint = repo_path(owner, repo) + "/pulls/" + core::segment(number) + "/merge";
  co_return core::json_content(co_await gh_request("PUT", endpoint, {}, body));
}

core::Task<py::Obj> GitHub::list_prs(py::Obj args) {
  // Unlike list_issues, this tool has no form without a repository, so both names are read
  // strictly.
  py::Obj owner = strict(args, "owner");
  py::Obj repo = strict(args, "repo");
  py::Obj params = py::dict({{"state", core::optional(args, "state", py::str("open"))}});
  co_return core::json_content(co_await gh_request("GET", repo_path(owner, repo) + "/pulls", params));
}

core::Task<py::Obj> GitHub::add_comment(py::Obj args) {
  py::Obj owner = strict(args, "owner");
  py::Obj repo = strict(args, "repo");
  py::Obj number = strict(args, "issue_number");
  py::Obj body = py::dict({{"body", strict(args, "body")}});
  // GitHub numbers pull requests together with issues, so this one endpoint comments on either.
  std::string endpoint = repo_path(owner, repo) + "/issues/" + core::segment(number) + "/comments";
  co_return core::json_content(co_await gh_request("POST", endpoint, {}, body));
}

}  // namespace repos_bridge

// Branch, file-content, code-search and workflow tools. File paths and
// branch names are paths of several segments ("/" kept, each segment
// encoded); every other value in a path is one segment.
#include <string>

#include "repos_bridge.h"
#include "tool_args.h"

namespace repos_bridge {

namespace {

// The member `key` of a dict; a null Obj for anything else or when absent.
py::Obj member(const py::Obj& v, const char* key) { return v.is_dict() ? v.get(key) : py::Obj(); }

}  // namespace

core::Task<py::Obj> GitHub::create_branch(py::Obj args) {
  py::Obj owner = strict(args, "owner");
  py::Obj repo = strict(args, "repo");
  py::Obj new_branch = strict(args, "new_branch");
  py::Obj from_ref = strict(args, "from_ref");
  std::string repo_ep = repo_path(owner, repo);

  // A branch name resolves to its head commit; anything the look-up cannot
  // resolve (a commit SHA, say) is taken as the SHA itself.
  py::Obj found = co_await gh_request("GET", repo_ep + "/git/ref/heads/" + core::segments(from_ref));
  py::Obj sha = member(member(found, "object"), "sha");
  if (!sha) sha = from_ref;

  py::Obj body = py::dict({{"ref", py::concat("refs/heads/", core::text_form(new_branch))}, {"sha", sha}});
  co_return core::json_content(co_await gh_request("POST", repo_ep + "/git/refs", {}, body));
}

core::Task<py::Obj> GitHub::delete_branch(py::Obj args) {
  py::Obj owner = strict(args, "owner");
  py::Obj repo = strict(args, "repo");
  py::Obj branch = strict(args, "branch");
  std::string endpoint = repo_path(owner, repo) + "/git/refs/heads/" + core::segments(branch);
  co_return core::json_content(co_await gh_request("DELETE", endpoint));
}

core::Task<py::Obj> GitHub::create_or_update_file(py::Obj args) {
  py::Obj owner = strict(args, "owner");
  py::Obj repo = strict(args, "repo");
  py::Obj path = strict(args, "path");
  py::Obj message = strict(args, "message");
  py::Obj content = strict(args, "content_base64");
  py::Obj branch = core::when_true(args, "branch");
  std::string endpoint = repo_path(owner, repo) + "/contents/" + core::segments(path);

  // An existing file is replaced only when its current SHA goes along.
  py::Obj params = py::dict();
  if (branch) params.set("ref", branch);
  py::Obj existing = co_await gh_request("GET", endpoint, params);

  py::Obj body = py::dict({{"message", message}, {"content", content}});
  if (branch) body.set("branch", branch);
  py::Obj sha = member(existing, "sha");
  if (sha && sha.truthy()) body.set("sha", sha);
  co_return core::json_content(co_await gh_request("PUT", endpoint, {}, body));
}

core::Task<py::Obj> GitHub::get_file(py::Obj args) {
  py::Obj owner = strict(args, "owner");
  py::Obj repo = strict(args, "repo");
  py::Obj path = strict(args, "path");
  py::Obj params = py::dict();
  if (py::Obj ref = core::when_true(args, "ref")) params.set("ref", ref);
  std::string endpoint = repo_path(owner, repo) + "/contents/" + core::segments(path);
  co_return core::json_content(co_await gh_request("GET", endpoint, params));
}

core::Task<py::Obj> GitHub::search_code(py::Obj args) {
  py::Obj params =
      py::dict({{"q", strict(args, "query")}, {"per_page", core::optional(args, "per_page", py::integer(30))}});
  co_return core::json_content(co_await gh_request("GET", "search/code", params));
}

core::Task<py::Obj> GitHub::run_workflow(py::Obj args) {
  py::Obj owner = strict(args, "owner");
  py::Obj repo = strict(args, "repo");
  py::Obj workflow = strict(args, "workflow_id");
  py::Obj body = py::dict({{"ref", strict(args, "ref")}});
  if (py::Obj inputs = core::when_true(args, "inputs")) body.set("inputs", inputs);
  std::string endpoint = repo_path(owner, repo) + "/actions/workflows/" + core::segment(workflow) + "/dispatches";
  co_return core::json_content(co_await gh_request("POST", endpoint, {}, body));
}

}  // namespace repos_bridge

// GitHub connector (module repos_bridge, class GitHubConnector).
//
// repos_bridge.cpp: module set-up, constructor, descriptors, tool table and
//   the request function gh_request, through which every call goes.
// repo_tools.cpp: repositories, issues, pull requests and comments.
// branch_tools.cpp: branches, file contents, code search and workflow dispatch.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "module.h"

namespace repos_bridge {

// Per-phase time-out (connect, and the longest stall while sending or
// receiving) of gh_request; the module attribute GITHUB_REQUEST_TIMEOUT
// overrides it at call time.
inline constexpr double kRequestTimeout = 60.0;

class GitHub : public core::Connector {
 public:
  GitHub(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs);

  const core::Identity& identity() const override;
  std::span<const core::ToolEntry> tool_table() const override;

  // ---- state (exposed to Python under the same names) ----
  py::Obj token;    // str, never empty after construction
  py::Obj headers;  // dict: Authorization, Accept, X-GitHub-Api-Version, Content-Type

  // ---- request function ----
  // One request to GITHUB_API_BASE + "/" + endpoint (leading "/" dropped).
  // `params` (query) and `json_data` (JSON body) may be null Obj or None.
  // Returns the decoded answer; {"status": "ok", "http_status": 204} for a
  // 204; {"ok": False, "error": body or failure text} for an HTTP failure
  // (logged as "GitHub API error: ..."). A 2xx body that is not JSON raises
  // the decoder's error.
  core::Task<py::Obj> gh_request(std::string method, std::string endpoint, py::Obj params = {},
                                 py::Obj json_data = {});
  // Python: gh_request(method, endpoint, params=None, json_data=None)
  core::Task<py::Obj> py_gh_request(const py::Obj& args, const py::Obj& kwargs);

  // ---- tools (repo_tools.cpp) ----
  core::Task<py::Obj> list_repos(py::Obj args);     // gh_list_repos
  core::Task<py::Obj> get_repo(py::Obj args);       // gh_get_repo
  core::Task<py::Obj> create_issue(py::Obj args);   // gh_create_issue
  core::Task<py::Obj> list_issues(py::Obj args);    // gh_list_issues
  core::Task<py::Obj> create_pr(py::Obj args);      // gh_create_pull_request
  core::Task<py::Obj> merge_pr(py::Obj args);       // gh_merge_pull_request
  core::Task<py::Obj> list_prs(py::Obj args);       // gh_list_pull_requests
  core::Task<py::Obj> add_comment(py::Obj args);    // gh_add_comment

  // ---- tools (branch_tools.cpp) ----
  core::Task<py::Obj> create_branch(py::Obj args);            // gh_create_branch
  core::Task<py::Obj> delete_branch(py::Obj args);            // gh_delete_branch
  core::Task<py::Obj> create_or_update_file(py::Obj args);    // gh_create_or_update_file
  core::Task<py::Obj> get_file(py::Obj args);                 // gh_get_file
  core::Task<py::Obj> search_code(py::Obj args);              // gh_search_code
  core::Task<py::Obj> run_workflow(py::Obj args);             // gh_run_workflow

 private:
  double request_timeout() const;
};

// shared candidate
// A member read strictly: absent or null raises KeyError naming it, which
// the dispatcher reports as "Tool execution failed: 'name'". A null never
// stands in for a value the service needs (nor becomes a path segment "None").
py::Obj strict(const py::Obj& args, std::string_view key);
// The same KeyError for a member that is needed but was not given.
[[noreturn]] void raise_missing(std::string_view key);

// "repos/<owner>/<repo>", each value one encoded path segment.
std::string repo_path(const py::Obj& owner, const py::Obj& repo);

}  // namespace repos_bridge

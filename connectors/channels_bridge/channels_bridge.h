// Slack connector (module channels_bridge, class SlackConnector).
//
// channels_bridge.cpp: module set-up (.env, logging), identity, descriptors,
//   tool table, constructor, own initialize/tools/list answers, close() and
//   the context managers, and the four tools.
// slack_request.cpp: the request function, which sends through the
//   connector's kept-connection session on the event loop's executor.
// dotenv.cpp: the .env loader run at import.
#pragma once

#include <span>
#include <string>

#include "module.h"

namespace channels_bridge {

inline constexpr const char* kDefaultBaseUrl = "https://slack.com/api";

class Slack : public core::Connector {
 public:
  Slack(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs);

  const core::Identity& identity() const override;
  std::span<const core::ToolEntry> tool_table() const override;
  core::Task<py::Obj> handle_initialize(py::Obj params) override;
  core::Task<py::Obj> handle_tools_list(py::Obj params) override;

  // ---- state (Python attributes of the same names) ----
  py::Obj base_url;           // str, no trailing "/"
  py::Obj bot_token;          // str or None
  py::Obj team_id;            // str or None
  py::Obj channels;           // list of str
  py::Obj headers;            // dict: Content-Type, User-Agent[, Authorization]
  py::Obj session;            // kept-connection session (core/py_session.h)
  py::Obj request_count;      // int
  py::Obj last_request_time;  // str (UTC, ISO 8601) or None

  // ---- request function (slack_request.cpp) ----
  // POST unless `method` is "GET" in any letter case; `data` (JSON body,
  // POST only) and `params` (query) may be null Obj or None. Returns the
  // success wrapper {"success": True, "data", "status_code", "endpoint"} or
  // the failure wrapper {"success": False, "error", "status_code", "endpoint"}.
  core::Task<py::Obj> slack_request(std::string endpoint, std::string method = "POST", py::Obj data = {},
                                    py::Obj params = {});
  // Python: slack_request(endpoint, method="POST", data=None, params=None)
  core::Task<py::Obj> py_slack_request(const py::Obj& args, const py::Obj& kwargs);

  // ---- tools ----
  core::Task<py::Obj> post_message(py::Obj args);     // slack_post_message
  core::Task<py::Obj> list_channels(py::Obj args);    // slack_list_channels
  core::Task<py::Obj> add_reaction(py::Obj args);     // slack_add_reaction
  core::Task<py::Obj> test_connection(py::Obj args);  // slack_test_connection

  // ---- lifecycle ----
  core::Task<py::Obj> py_close(const py::Obj& args, const py::Obj& kwargs);  // close()
  py::Obj py_define_tools(const py::Obj& args, const py::Obj& kwargs);       // _define_tools()
};

// The four tool descriptors, in tools/list order (a new list each time).
py::Obj define_tools();

}  // namespace channels_bridge

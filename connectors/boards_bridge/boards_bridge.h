// Trello connector (module boards_bridge, class TrelloConnector).
//
// boards_bridge.cpp: module set-up, constructor, identity, descriptors, tool
//   table and the request function trello_request.
// board_tools.cpp: the member, board and list tools.
// card_tools.cpp: the card, comment and search tools.
// secret_mask.cpp: hiding credentials inside failure texts.
//
// The service authenticates by the query parameters `key` and `token`, so
// both travel in every request address; every failure text that could quote
// that address is masked before it is logged or returned.
#pragma once

#include <span>
#include <string>

#include "module.h"

namespace boards_bridge {

// Time-out per phase (connect, and the longest stall while sending or
// receiving); the module attribute TRELLO_REQUEST_TIMEOUT overrides it.
inline constexpr double kRequestTimeout = 30.0;

class Trello : public core::Connector {
 public:
  Trello(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs);

  const core::Identity& identity() const override;
  std::span<const core::ToolEntry> tool_table() const override;
  // Tool calls write no dispatcher trace line.
  bool quiet_dispatch() const override { return true; }

  // ---- state (exposed to Python as attributes of the same names) ----
  py::Obj key;          // str
  py::Obj token;        // str
  py::Obj auth_params;  // {"key": key, "token": token}

  // ---- request function ----
  // One request to TRELLO_API_BASE + "/" + path (leading slashes dropped).
  // `params` (a dict, changed in place; null Obj or None: a new one) gets
  // the members of auth_params last, replacing the caller's own `key` and
  // `token`. GET and DELETE send no body; other methods send `json_data` as a
  // JSON body when it is given. Result: the decoded JSON answer; for a 2xx
  // answer that is not JSON {"status": "ok", "http_status": status}; for an
  // HTTP failure {"ok": False, "error": text} with the credentials masked,
  // after one ERROR log line. `path_token` is another token that the path
  // carries (a caller's); it is masked like the connector's own.
  core::Task<py::Obj> trello_request(std::string path, std::string method = "GET", py::Obj params = {},
                                     py::Obj json_data = {}, py::Obj path_token = {});
  // Python: trello_request(path, method="GET", params=None, json_data=None)
  core::Task<py::Obj> py_trello_request(const py::Obj& args, const py::Obj& kwargs);

  // ---- tools (board_tools.cpp) ----
  core::Task<py::Obj> get_token_member(py::Obj args);  // trello_get_token_member
  core::Task<py::Obj> list_boards(py::Obj args);       // trello_list_boards
  core::Task<py::Obj> get_board(py::Obj args);         // trello_get_board
  core::Task<py::Obj> list_lists(py::Obj args);        // trello_list_lists
  core::Task<py::Obj> create_board(py::Obj args);      // trello_create_board
  core::Task<py::Obj> add_list(py::Obj args);          // trello_add_list

  // ---- tools (card_tools.cpp) ----
  core::Task<py::Obj> list_cards(py::Obj args);    // trello_list_cards
  core::Task<py::Obj> create_card(py::Obj args);   // trello_create_card
  core::Task<py::Obj> update_card(py::Obj args);   // trello_update_card
  core::Task<py::Obj> move_card(py::Obj args);     // trello_move_card
  core::Task<py::Obj> add_comment(py::Obj args);   // trello_add_comment
  core::Task<py::Obj> delete_card(py::Obj args);   // trello_delete_card
  core::Task<py::Obj> search_cards(py::Obj args);  // trello_search_cards

 private:
  double request_timeout() const;
};

// A member that a tool requires: present and true (not None, False, 0, "",
// [] or {}).
inline bool given(const py::Obj& v) { return v && v.truthy(); }

// A label or model-type list as the service takes it: a list's elements
// joined with "," (an element that is not a str raises TypeError); any other
// value unchanged.
py::Obj comma_joined(const py::Obj& v);

}  // namespace boards_bridge

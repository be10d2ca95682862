// The member, board and list tools: the member of a token, the boards of a
// member, one board, the lists of a board, a new board and a new list.
#include "boards_bridge.h"
#include "tool_args.h"

namespace boards_bridge {

core::Task<py::Obj> Trello::get_token_member(py::Obj args) {
  // The member of the token named in the call, or of the connector's own.
  py::Obj named = args.get("token");
  py::Obj whose = given(named) ? named : auth_params.item("token");
  std::string path = "tokens/" + core::segment(whose) + "/member";
  py::Obj params = py::dict({{"key", auth_params.item("key")}, {"token", auth_params.item("token")}});
  py::Obj path_token = core::text_form(whose);  // masked in failure texts like the own token
  py::Obj result = co_await trello_request(path, "GET", params, {}, path_token);
  co_return core::json_content(result);
}

core::Task<py::Obj> Trello::list_boards(py::Obj args) {
  py::Obj member = args.get("member_id");
  if (py::missing_text(member)) member = py::str("me");
  std::string path = "members/" + core::segment(member) + "/boards";
  py::Obj params = py::dict({{"fields", py::str("id,name,closed,url")}});
  py::Obj result = co_await trello_request(path, "GET", params);
  co_return core::json_content(result);
}

core::Task<py::Obj> Trello::get_board(py::Obj args) {
  py::Obj board_id = args.get("board_id");
  if (!given(board_id)) co_return core::text_content("Missing board_id");
  std::string path = "boards/" + core::segment(board_id);
  py::Obj params = py::dict({{"fields", py::str("id,name,desc,url,prefs")}});
  py::Obj result = co_await trello_request(path, "GET", params);
  co_return core::json_content(result);
}

core::Task<py::Obj> Trello::list_lists(py::Obj args) {
  py::Obj board_id = args.get("board_id");
  if (!given(board_id)) co_return core::text_content("Missing board_id");
  std::string path = "boards/" + core::segment(board_id) + "/lists";
  py::Obj params = py::dict({{"fields", py::str("id,name,closed,pos")}});
  py::Obj result = co_await trello_request(path, "GET", params);
  co_return core::json_content(result);
}

core::Task<py::Obj> Trello::create_board(py::Obj args) {
  py::Obj name = args.get("name");
  if (!given(name)) co_return core::text_content("Missing name");
  py::Obj params = py::dict({{"name", name}});
  if (py::Obj desc = args.get("desc")) params.set("desc", desc);
  if (py::Obj lists = args.get("defaultLists")) params.set("defaultLists", py::str(lists.truthy() ? "true" : "false"));
  py::Obj result = co_await trello_request("boards", "POST", params);
  co_return core::json_content(result);
}

core::Task<py::Obj> Trello::add_list(py::Obj args) {
  py::Obj board_id = args.get("board_id");
  py::Obj name = args.get("name");
  if (!given(board_id) || !given(name)) co_return core::text_content("Missing board_id or name");
  py::Obj params = py::dict({{"name", name}, {"idBoard", board_id}});
  py::Obj result = co_await trello_request("lists", "POST", params);
  co_return core::json_content(result);
}

}  // namespace boards_bridge

// The card, comment and search tools. Every field travels as a query
// parameter; ids go into the path as one encoded segment each.
#include "boards_bridge.h"
#include "tool_args.h"

namespace boards_bridge {

namespace {
// Reads, creates, changes, deletes and searches cards on Trello. Each tool takes its arguments
// from args, answers with a plain text and sends nothing if a required one is missing, and
// otherwise awaits trello_request and wraps the result as JSON content. An HTTP failure comes back
// from trello_request as a dict, so it takes the same last step as a success. The coroutines share
// no state of their own; the credentials are added by trello_request.
constexpr const char* kCardFields = "id,name,desc,due,idList,labels";

// Shared by the tools that address one existing card, so that the id is encoded the same way in
// all of them.
std::string card_path(const py::Obj& card_id) { return "cards/" + core::segment(card_id); }
}  // namespace

core::Task<py::Obj> Trello::list_cards(py::Obj args) {
  py::Obj list_id = args.get("list_id");
  py::Obj board_id = args.get("board_id");
  py::Obj limit = core::optional(args, "limit", py::integer(50));
  std::string path;
  // list_id wins when both ids are given. An empty one counts as absent: list_id "" with board_id
  // "b1" gives "boards/b1/cards".
  if (given(list_id)) path = "lists/" + core::segment(list_id) + "/cards";
  else if (given(board_id)) path = "boards/" + core::segment(board_id) + "/cards";
  else co_return core::text_content("Provide list_id or board_id");
  py::Obj params = py::dict({{"fields", py::str(kCardFields)}, {"limit", limit}});
  py::Obj result = co_await trello_request(path, "GET", params);
  co_return core::json_content(result);
}

core::Task<py::Obj> Trello::create_card(py::Obj args) {
  py::Obj list_id = args.get("list_id");
  py::Obj name = args.get("name");
  if (!given(list_id) || !given(name)) co_return core::text_content("Missing list_id or name");
  py::Obj params = py::dict({{"idList", list_id}, {"name", name}});
  // Optional members that are empty or null are left out of a new card, whereas update_card sends
  // them on.
  if (py::Obj desc = core::when_true(args, "desc")) params.set("desc", desc);
  if (py::Obj due = core::when_true(args, "due")) params.set("due", due);
  // The argument is called labels here and idLabels in update_card, but both are sent as idLabels:
  // ["a", "b"] travels as "a,b".
  if (py::Obj labels = core::when_true(args, "labels")) params.set("idLabels", comma_joined(labels));
  py::Obj result = co_await trello_request("cards", "POST", params);
  co_return core::json_content(result);
}

core::Task<py::Obj> Trello::update_card(py::Obj args) {
  py::Obj card_id = args.get("card_id");
  if (!given(card_id)) co_return core::text_content("Missing card_id");
  // Present members are sent as given, empty and null ones included.
  py::Obj params = py::dict();
  // The condition tests for presence, not truth, so closed = False gets through and can reopen an
  // archived card. Absent fields are not sent, which leaves them unchanged on the card.
  for (const char* field : {"name", "desc", "due", "idList", "closed"})
    if (py::Obj v = args.get(field)) params.set(field, v);
  // An empty list is sent as "", not skipped, because only an absent member is a null Obj.
  if (py::Obj labels = args.get("idLabels")) params.set("idLabels", comma_joined(labels));
  py::Obj result = co_await trello_request(card_path(card_id), "PUT", params);
  co_return core::json_content(result);
}

core::Task<py::Obj> Trello::move_card(py::Obj args) {
  py::Obj card_id = args.get("card_id");
  py::Obj list_id = args.get("list_id");
  if (!given(card_id) || !given(list_id)) co_return core::text_content("Missing card_id or list_id");
  // Moving is an update that carries idList alone, the same request that update_card makes when
  // only idList is given.
  py::Obj params = py::dict({{"idList", list_id}});
  py::Obj result = co_await trello_request(card_path(card_id), "PUT", params);
  co_return core::json_content(result);
}

core::Task<py::Obj> Trello::add_comment(py::Obj args) {
  py::Obj card_id = args.get("card_id");
  py::Obj text = args.get("text");
  if (!given(card_id) || !given(text)) co_return core::text_content("Missing card_id or text");
  py::Obj params = py::dict({{"text", text}});
  py::Obj result = co_await trello_request(card_path(card_id) + "/actions/comments", "POST", params);
  co_return core::json_content(result);
}

core::Task<py::Obj> Trello::delete_card(py::Obj args) {
  py::Obj card_id = args.get("card_id");
  if (!given(card_id)) co_return core::text_content("Missing card_id");
  // No params are passed; trello_request then makes a new dict to carry the credentials.
  py::Obj result = co_await trello_request(card_path(card_id), "DELETE");
  co_return core::json_content(result);
}

core::Task<py::Obj> Trello::search_cards(py::Obj args) {
  py::Obj query = args.get("query");
  if (!given(query)) co_return core::text_content("Missing query");
  // Model types: a list is joined, a text is sent as it is, and an absent
  // or null member means cards alone.
  py::Obj types = args.get("modelTypes");
  py::Obj model_types = py::str("cards");
  if (types && !types.is_none()) {
    // comma_joined would hand a tuple or a number on unchanged, so other types are refused here
    // with TypeError, before a request is made.
    if (!PyList_Check(types.get()) && !types.is_str())
      py::raise_type_error(std::string("modelTypes must be a list of strings, not ") + types.type_name());
    model_types = comma_joined(types);
  }
  py::Obj limit = core::optional(args, "limit", py::integer(50));
  // The search takes its card limit as cards_limit, not as the limit that list_cards sends.
  py::Obj params = py::dict({{"query", query}, {"modelTypes", model_types}, {"cards_limit", limit}});
  py::Obj result = co_await trello_request("search", "GET", params);
  co_return core::json_content(result);
}

}  // namespace boards_bridge

// Trello connector: identity, descriptors and tool table first, then the
// constructor, the request function and the module. The tools live in
// board_tools.cpp and card_tools.cpp.
#include "boards_bridge.h"

#include <cmath>
#include <optional>
#include <string>

#include "descriptor.h"
#include "py_http.h"
#include "secret_mask.h"

namespace boards_bridge {

namespace {

// Turns Trello tool calls into authenticated HTTP requests. The constructor fixes the credentials
// in key, token and auth_params and builds the descriptors; a tool coroutine then prepares a path
// and parameters and awaits trello_request, which adds the credentials, sends, and hands back the
// decoded answer or an error dict. Python code can reach the same function through
// py_trello_request. The base address and time-out are module attributes looked up for each
// request, so init_module has to set them before the first one.
constexpr const char* kApiBase = "https://api.trello.com/1";
constexpr const char* kMissingCredentials = "Missing TRELLO_KEY or TRELLO_TOKEN environment variables";

}  // namespace

// ------------------------------------------- identity, descriptors, tool table

const core::Identity& Trello::identity() const {
  static const core::Identity id{"Trello", "trello-server", "1.1.0"};
  return id;
}

namespace {

using core::descriptor;
using core::prop;

py::Obj string_list(std::initializer_list<const char*> items) {
  py::Obj out = py::list();
  for (const char* s : items) out.append(py::str(s));
  return out;
}

// {"type": "array", "items": {"type": "string"}[, "default": ...]}
py::Obj string_array(py::Obj default_value = {}) {
  py::Obj p = py::dict({{"type", py::str("array")}, {"items", py::dict({{"type", py::str("string")}})}});
  // The test is for a null Obj, not for truth, so an empty list passed as the default would still
  // be recorded.
  if (default_value) p.set("default", default_value);
  return p;
}

// Each call builds a new list. The names must match those in kTools, and the limit default of 50
// is repeated in list_cards and search_cards, so a change here needs the same change there. The
// lists of required members only describe the tools to a client; the coroutines test their
// arguments themselves with given().
py::Obj build_tools() {
  return py::list({
      descriptor("trello_get_token_member", "Retrieve information about a token's owner by token",
                 {{"token", prop("string", {}, "token's owner")}}, {"token"}),
      descriptor("trello_list_boards", "List boards for the authenticated member",
                 {{"member_id", prop("string", {}, "Member id (defaults to 'me')")}}),
      descriptor("trello_get_board", "Get a board by id", {{"board_id", prop("string")}}, {"board_id"}),
      descriptor("trello_list_lists", "List lists on a board", {{"board_id", prop("string")}}, {"board_id"}),
      descriptor("trello_list_cards", "List cards on a list or board",
                 {{"list_id", prop("string")},
                  {"board_id", prop("string")},
                  {"limit", prop("integer", py::integer(50))}}),
      descriptor("trello_create_card", "Create a card (task) in a list",
                 {{"list_id", prop("string")},
                  {"name", prop("string")},
                  {"desc", prop("string")},
                  {"due", prop("string", {}, "ISO 8601 datetime")},
                  {"labels", string_array()}},
                 {"list_id", "name"}),
      descriptor("trello_update_card", "Update a card (name/desc/due/idList/closed/labels)",
                 {{"card_id", prop("string")},
                  {"name", prop("string")},
                  {"desc", prop("string")},
                  {"due", prop("string")},
                  {"idList", prop("string")},
                  {"closed", prop("boolean")},
                  {"idLabels", string_array()}},
                 {"card_id"}),
      descriptor("trello_move_card", "Move a card to another list",
                 {{"card_id", prop("string")}, {"list_id", prop("string")}}, {"card_id", "list_id"}),
      descriptor("trello_create_board", "Create a new board",
                 {{"name", prop("string")}, {"desc", prop("string")}, {"defaultLists", prop("boolean")}}, {"name"}),
      descriptor("trello_add_list", "Add a new list to a board",
                 {{"board_id", prop("string")}, {"name", prop("string")}}, {"board_id", "name"}),
      descriptor("trello_add_comment", "Add comment to a card",
                 {{"card_id", prop("string")}, {"text", prop("string")}}, {"card_id", "text"}),
      descriptor("trello_delete_card", "Delete a card", {{"card_id", prop("string")}}, {"card_id"}),
      descriptor("trello_search_cards", "Search cards with a query",
                 {{"query", prop("string")},
                  {"modelTypes", string_array(string_list({"cards"}))},
                  {"limit", prop("integer", py::integer(50))}},
                 {"query"}),
  });
}

// The first text is the public tool name, the second the name of the Python method. The entries
// have the same names in the same order as build_tools(), and the array serves both tool_table()
// and kDef, so a new tool needs an entry here and a descriptor there.
constexpr core::ToolEntry kTools[] = {
    core::tool<&Trello::get_token_member>("trello_get_token_member", "_get_token_member"),
    core::tool<&Trello::list_boards>("trello_list_boards", "_list_boards"),
    core::tool<&Trello::get_board>("trello_get_board", "_get_board"),
    core::tool<&Trello::list_lists>("trello_list_lists", "_list_lists"),
    core::tool<&Trello::list_cards>("trello_list_cards", "_list_cards"),
    core::tool<&Trello::create_card>("trello_create_card", "_create_card"),
    core::tool<&Trello::update_card>("trello_update_card", "_update_card"),
    core::tool<&Trello::move_card>("trello_move_card", "_move_card"),
    core::tool<&Trello::create_board>("trello_create_board", "_create_board"),
    core::tool<&Trello::add_list>("trello_add_list", "_add_list"),
    core::tool<&Trello::add_comment>("trello_add_comment", "_add_comment"),
    core::tool<&Trello::delete_card>("trello_delete_card", "_delete_card"),
    core::tool<&Trello::search_cards>("trello_search_cards", "_search_cards"),
};

}  // namespace

std::span<const core::ToolEntry> Trello::tool_table() const { return kTools; }

// ---------------------------------------------------------------- construction

Trello::Trello(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs) : Connector(module) {
  auto a = core::bind_args(args, kwargs, {"trello_key", "trello_token"}, "TrelloConnector");
  py::check_optional_str(a[0], "trello_key");
  py::check_optional_str(a[1], "trello_token");
  // An argument left out is a null Obj; it becomes None, so that both fields hold a real Python
  // object when they are read as attributes.
  key = a[0] ? a[0] : py::none();
  token = a[1] ? a[1] : py::none();
  // Both credentials are required: if either is missing, the error is logged and the process ends
  // with status 1. Later code relies on this and reads auth_params without testing for absent
  // members.
  if (py::missing_text(key) || py::missing_text(token)) {
    py::log(logger(), "error", kMissingCredentials);
    py::exit_process(1);
  }
  // Requests take their credentials from this dict, not from key and token, so a change to its
  // members changes what is sent.
  auth_params = py::dict({{"key", key}, {"token", token}});
  tools = build_tools();
}

// For example, ["a", "b"] becomes "a,b" and an empty list becomes "". A tuple is not a list and
// passes through unchanged.
py::Obj comma_joined(const py::Obj& v) {
  if (!PyList_Check(v.get())) return v;
  return py::str(",").call_method("join", {v});
}

// Called for every request instead of being stored, so a new value of the module attribute counts
// from the next request on.
double Trello::request_timeout() const { return module_seconds("TRELLO_REQUEST_TIMEOUT", kRequestTimeout); }

// ------------------------------------------------------------ request function

namespace {

// Changes ASCII letters alone and ignores the locale, unlike toupper: "get" becomes "GET", and
// other bytes stay as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Null and non-str values are skipped, so callers can pass optional secrets such as path_token
// without testing them first.
void add_secret(SecretMask& mask, const py::Obj& v) {
  if (v && v.is_str()) mask.add(v.str_utf8());
}

}  // namespace

// The parameters are taken by value because a coroutine can outlive the caller's temporaries.
// Copying params copies only the handle, so the caller's dict is still the one that gets changed.
core::Task<py::Obj> Trello::trello_request(std::string path, std::string method, py::Obj params, py::Obj json_data,
                                           py::Obj path_token) {
  if (!params || params.is_none()) params = py::dict();
  // The connector's own credentials go last and win over the caller's.
  for (const char* name : {"key", "token"}) {
    // A Python dict keeps a member's position when its value is overwritten, so the old member is
    // deleted first to move the new one to the end: {"key": x, "name": n} ends up in the order
    // name, key, token.
    if (params.contains(name)) py::check(PyDict_DelItemString(params.get(), name));
    params.set(name, auth_params.item(name));
  }

  SecretMask mask;
  // auth_params is listed beside the two fields because Python code can change the dict's members
  // in place, after which they differ from key and token. Equal values do no harm, since
  // SecretMask::add drops duplicates.
  for (const py::Obj& secret : {key, token, auth_params.get("key"), auth_params.get("token"), path_token})
    add_secret(mask, secret);

  // "//boards/1" becomes "boards/1". If the path is empty or all slashes, the search gives npos
  // and erase clears the whole string.
  path.erase(0, path.find_first_not_of('/'));
  // The upper-case form only decides about the body, so "get" and "GET" are treated alike; the
  // request itself carries the method as the caller wrote it.
  const std::string form = upper(method);
  py::Obj body = form == "GET" || form == "DELETE" ? py::Obj() : json_data;
  http::Request req = core::build_request(method, module_str("TRELLO_API_BASE") + "/" + path, {}, params, body,
                                          request_timeout());

  py::Obj result;
  // The failure is copied out of its handler and dealt with after the try block, so success and
  // failure both fill result and leave by the same co_return.
  std::optional<core::HttpError> failure;
  try {
    http::Response resp = core::send_http(req);
    try {
      // Decoding has a try block of its own, so that only a ValueError from the body, which
      // includes Python's JSONDecodeError, counts as success. A 200 answer with an empty body
      // gives {"status": "ok", "http_status": 200}.
      result = core::json_body(resp);
    } catch (const py::Error& e) {
      // Not JSON (an empty body among others): a plain success.
      if (!e.matches(PyExc_ValueError)) throw;
      result = py::dict({{"status", py::str("ok")}, {"http_status", py::integer(resp.status)}});
    }
  } catch (const core::HttpError& e) {
    failure = e;
  }
  if (failure) {
    // The failure text can quote the request address, whose query holds key and token, so it is
    // masked before its first use.
    std::string text = mask.apply(failure->text());
    py::log(logger(), "error", "Trello API error: " + text + " - resp: " + core::response_repr(*failure));
    // A failure is returned, not raised, so the tools wrap it with json_content just like a normal
    // answer; a direct caller must look at "ok".
    result = py::dict({{"ok", py::boolean(false)}, {"error", py::str_lossy(text)}});
  }
  co_return result;
}

// The Python-facing method checks and binds its arguments at once and returns
// the request's Task; it is not a coroutine itself, because its parameters
// are references that do not outlive the call.
core::Task<py::Obj> Trello::py_trello_request(const py::Obj& args, const py::Obj& kwargs) {
  // Only path is required, which is why a[0] is used below without a null test while the other
  // three are tested first.
  auto a = core::bind_args(args, kwargs, {"path", "method", "params", "json_data"}, "trello_request", 1);
  py::check_arg(a[0], "path", &PyUnicode_Type);
  if (a[1]) py::check_arg(a[1], "method", &PyUnicode_Type);
  // None stands for an absent params or json_data. method has no such exception, so an explicit
  // None is checked against str like any other value.
  if (a[2] && !a[2].is_none()) py::check_arg(a[2], "params", &PyDict_Type);
  if (a[3] && !a[3].is_none()) py::check_arg(a[3], "json_data", &PyDict_Type);
  return trello_request(a[0].str_utf8(), a[1] ? a[1].str_utf8() : std::string("GET"), a[2], a[3]);
}

// ---------------------------------------------------------------- module

namespace {

// The credentials are set once by the constructor: readable, not writable.
PyGetSetDef read_only(PyGetSetDef g) {
  // Without a setter, CPython answers an assignment with AttributeError. This protects the
  // attribute, not the object behind it: the auth_params dict can still be changed in place.
  g.set = nullptr;
  return g;
}

void init_module(const py::Obj& module) {
  module.set_attr("TRELLO_API_BASE", py::str(kApiBase));
  module.set_attr("TRELLO_REQUEST_TIMEOUT", py::real(kRequestTimeout));
}

// The signature text only documents the constructor; the argument names that count are those bound
// in Trello::Trello, so keep the two in step. Designated initialisers must also follow the order
// in which core::ClassDef declares its members.
const core::ClassDef kDef = {
    .module_name = "boards_bridge",
    .class_name = "TrelloConnector",
    .doc = "MCP server with tools over Trello boards, lists and cards.",
    .signature = "(trello_key=None, trello_token=None)",
    .create = core::construct<Trello>,
    .tools = kTools,
    .methods = {core::async_method<&Trello::py_trello_request>("trello_request")},
    .fields = {read_only(core::field<&Trello::key>("key")), read_only(core::field<&Trello::token>("token")),
               read_only(core::field<&Trello::auth_params>("auth_params"))},
    .init_module = init_module,
};

}  // namespace

}  // namespace boards_bridge

HALVARINE_MODULE(boards_bridge, boards_bridge::kDef)

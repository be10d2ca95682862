// Slack connector: its identity, descriptors and tool table first, then the
// constructor, the own answers to initialize and tools/list, one short
// coroutine per tool, the end of the connector's life (close and the context
// managers) and the module. The request function is in slack_request.cpp.
#include "channels_bridge.h"

#include "descriptor.h"
#include "dotenv.h"
#include "py_session.h"
#include "tool_args.h"

namespace channels_bridge {

namespace {

// Exposes Slack to Python as a connector with four tools. The constructor checks the arguments and
// prepares the base address, the headers and one session; each tool then validates its own
// arguments, awaits slack_request and turns the outcome into tool content. The session stays in
// its field until the connector is closed, and both kinds of context manager end by calling the
// Python method close. When the module loads, load_env_file is registered to run before logging is
// set up.
constexpr const char* kLoggerName = "halvarine_channels_bridge";
constexpr const char* kFailedPrefix = "❌ Slack connection failed: ";

}  // namespace

// ------------------------------------------- identity, descriptors, tool table

const core::Identity& Slack::identity() const {
  static const core::Identity id{"Slack", "slack-connector", "1.0.0"};
  return id;
}

namespace {

// A property schema: {"type"[, "description"][, "default"]}, in that order.
py::Obj prop(const char* type, const char* description = nullptr, py::Obj default_value = {}) {
  // The description comes before the default here, the reverse of core::prop, so calls cannot be
  // moved between the two without swapping arguments. A null default_value means that no default
  // is recorded.
  py::Obj p = py::dict({{"type", py::str(type)}});
  if (description) p.set("description", py::str(description));
  if (default_value) p.set("default", default_value);
  return p;
}

}  // namespace

// Builds a new list on each call, for the constructor, for tools/list and for _define_tools, so
// changing one result leaves the others alone. The default limit of 100 and the maximum of 200 are
// repeated in list_channels and must be changed together with it.
py::Obj define_tools() {
  using core::descriptor;
  return py::list({
      descriptor("slack_list_channels", "List public channels in the workspace",
                 {{"limit", prop("integer", "Number of channels to fetch (default 100, max 200)", py::integer(100))},
                  {"cursor", prop("string", "Pagination cursor for next page of results")}}),
      descriptor("slack_post_message", "Post a message to a Slack channel",
                 {{"channel_id", prop("string", "Channel ID")}, {"text", prop("string", "Message text")}},
                 {"channel_id", "text"}),
      descriptor("slack_add_reaction", "Add a reaction to a message",
                 {{"channel_id", prop("string")}, {"timestamp", prop("string")}, {"reaction", prop("string")}},
                 {"channel_id", "timestamp", "reaction"}),
      descriptor("slack_test_connection", "Test if the Slack connection is working", {}),
  });
}

namespace {

// _test_connection(args=None): the argument object may also be None or left
// out. Registered after the table's one-argument method, which it replaces.
PyObject* test_connection_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The interpreter calls this function from C, and a C++ exception must not unwind through C
  // frames, so all the work is done inside guarded.
  return core::detail::guarded([&] {
    auto a = core::bind_args(py::Obj::borrow(args), py::Obj::borrow(kwargs), {"args"}, "_test_connection");
    py::Obj arg = a[0] ? a[0] : py::none();
    // Only a real argument object is checked; None goes straight through, since test_connection
    // does not read its argument.
    if (!arg.is_none()) core::check_tool_args(arg);
    auto& c = static_cast<Slack&>(*core::detail::connector_of(self));
    // The coroutine reaches the connector through its this pointer, so the Python object must stay
    // alive while it runs; self is handed over together with the Task.
    return core::make_coroutine(c.test_connection(arg), py::Obj::borrow(self), "tool").release();
  });
}

PyMethodDef replacing(PyMethodDef def) {
  // CPython skips a method whose name the type already has, unless this flag is set. Without it
  // the table's own _test_connection would stay in place and a call with no argument would not
  // reach the function above.
  def.ml_flags |= METH_COEXIST;
  return def;
}

// Table order, not descriptor order.
constexpr core::ToolEntry kTools[] = {
    core::tool<&Slack::post_message>("slack_post_message", "_post_message"),
    core::tool<&Slack::list_channels>("slack_list_channels", "_list_channels"),
    core::tool<&Slack::add_reaction>("slack_add_reaction", "_add_reaction"),
    core::tool<&Slack::test_connection>("slack_test_connection", "_test_connection"),
};

}  // namespace

std::span<const core::ToolEntry> Slack::tool_table() const { return kTools; }

// ---------------------------------------------------------------- constructor

Slack::Slack(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs) : Connector(module) {
  auto a = core::bind_args(args, kwargs, {"base_url", "bot_token", "team_id", "channels"}, "SlackConnector");
  // Only a left-out base_url gets the default. An explicit None goes on to the str check below,
  // while bot_token and team_id accept None.
  py::Obj base = a[0] ? a[0] : py::str(kDefaultBaseUrl);
  py::check_arg(base, "base_url", &PyUnicode_Type);
  py::check_optional_str(a[1], "bot_token");
  py::check_optional_str(a[2], "team_id");
  const py::Obj& given = a[3];
  // The exact checks refuse subclasses of list and str as well. All argument checks come before
  // the start message and before the fields are filled, so a refused call does not announce a
  // connector.
  if (given && !given.is_none() && !PyList_CheckExact(given.get()) && !PyUnicode_CheckExact(given.get()))
    py::raise_type_error(std::string("Argument 'channels' has incorrect type (expected list or str, got ") +
                         given.type_name() + ")");

  py::write_stderr_line("🚀 Initializing Slack Connector...");
  base_url = base.call_method("rstrip", {py::str("/")});
  bot_token = a[1] ? a[1] : py::none();
  team_id = a[2] ? a[2] : py::none();

  channels = py::list();
  if (given && given.is_str()) {
    // "general, ,random," splits into "general", " ", "random" and ""; after stripping, the blank
    // parts are dropped and ["general", "random"] remains.
    py::Obj parts = given.call_method("split", {py::str(",")});
    for (Py_ssize_t i = 0; i < parts.size(); ++i) {
      py::Obj part = py::Obj::borrow(PyList_GET_ITEM(parts.get(), i)).call_method("strip");
      if (part.truthy()) channels.append(part);
    }
  } else if (given && !given.is_none() && given.size() > 0) {
    // Later changes to that list by the caller show up here. An empty list is not kept: the new
    // list made above stays, so items added to the caller's list afterwards do not appear.
    channels = given;  // the caller's list itself
  }

  headers = py::dict({{"Content-Type", py::str("application/json")},
                      {"User-Agent", py::str("Halvarine-SlackConnector/1.0")}});
  // The header has to be in the dict before new_session receives it below. Without a token the
  // connector is still built, just with no Authorization header, and test_connection reports the
  // missing token.
  if (bot_token.is_str() && bot_token.truthy()) headers.set("Authorization", py::concat("Bearer ", bot_token));
  session = core::new_session(headers);
  tools = define_tools();
  request_count = py::integer(0);
  last_request_time = py::none();
}

// ------------------------------------------------------------ own answers

// Fixed answers: params is not read, whatever its type.
core::Task<py::Obj> Slack::handle_initialize(py::Obj) {
  const core::Identity& id = identity();
  co_return py::dict(
      {{"protocolVersion", py::str("2025-06-18")},
       {"serverInfo", py::dict({{"name", py::str(id.server_name)}, {"version", py::str(id.server_version)}})},
       {"capabilities", py::dict({{"tools", py::dict()}, {"resources", py::dict()}, {"prompts", py::dict()}})}});
}

// Builds the descriptors anew instead of returning the tools field, so changes made to that field
// do not show in this answer.
core::Task<py::Obj> Slack::handle_tools_list(py::Obj) { co_return py::dict({{"tools", define_tools()}}); }

// ---------------------------------------------------------------------- tools

core::Task<py::Obj> Slack::post_message(py::Obj args) {
  // Empty and null values count as missing, so an empty text is answered here and not sent to the
  // service.
  py::Obj channel_id = core::when_true(args, "channel_id");
  py::Obj text = core::when_true(args, "text");
  if (!channel_id || !text) co_return core::text_content("Missing channel_id or message");
  py::Obj body = py::dict({{"channel", channel_id}, {"text", text}});
  // Optional: with thread_ts the message is posted as a reply in that thread, without it as a
  // message in the channel.
  if (py::Obj thread_ts = core::when_true(args, "thread_ts")) body.set("thread_ts", thread_ts);
  co_return core::json_content(co_await slack_request("chat.postMessage", "POST", body));
}

core::Task<py::Obj> Slack::list_channels(py::Obj args) {
  py::Obj limit = core::optional(args, "limit", py::integer(100));
  // min(limit, 200): a limit that does not compare with an int fails the tool.
  py::Obj cap = py::integer(200);
  // Asks whether 200 < limit: 500 gives 1 and is cut to 200, while 150 and 200 give 0 and are sent
  // as they are. A failed comparison gives -1, which check has to turn into an exception before
  // capped is used as a condition. There is no lower bound, so 0 or a negative limit is passed on.
  int capped = PyObject_RichCompareBool(cap.get(), limit.get(), Py_LT);
  py::check(capped);
  // A list of type names is joined with ","; a text names the types itself.
  py::Obj types = core::when_true(args, "types");
  // The join accepts any iterable of str: ["public_channel", "private_channel"] becomes
  // "public_channel,private_channel". An element that is not a str raises TypeError.
  if (types && !types.is_str()) types = py::str(",").call_method("join", {types});
  py::Obj params = py::dict({{"limit", capped ? cap : limit},
                             {"types", types ? types : py::str("public_channel")},
                             {"exclude_archived", py::str("true")}});
  if (py::Obj cursor = core::when_true(args, "cursor")) params.set("cursor", cursor);
  // The empty third argument is the body; a GET carries its values in params, the fourth, whereas
  // the POST tools fill the third.
  co_return core::json_content(co_await slack_request("conversations.list", "GET", {}, params));
}

core::Task<py::Obj> Slack::add_reaction(py::Obj args) {
  py::Obj channel_id = core::when_true(args, "channel_id");
  py::Obj timestamp = core::when_true(args, "timestamp");
  py::Obj reaction = core::when_true(args, "reaction");
  if (!channel_id || !timestamp || !reaction) co_return core::text_content("Missing required fields");
  // The service expects the emoji under "name", so the tool's reaction argument is renamed here.
  py::Obj body = py::dict({{"channel", channel_id}, {"timestamp", timestamp}, {"name", reaction}});
  co_return core::json_content(co_await slack_request("reactions.add", "POST", body));
}

namespace {
// Covers a null Obj, None and an empty text alike, so the success message has something to show
// for each of its two values.
py::Obj or_unknown(const py::Obj& v) { return v && v.truthy() ? core::text_form(v) : py::str("Unknown"); }
}  // namespace

// A refused check is a failure: the request function's failure wrapper (no
// connection, a rejected status) or the service's answer with "ok" false.
core::Task<py::Obj> Slack::test_connection(py::Obj) {
  // Without a token the answer is given at once and no request is made.
  if (!bot_token || !bot_token.truthy()) co_return core::text_content(std::string(kFailedPrefix) + "No bot token provided.");
  py::Obj text;
  try {
    py::Obj result = co_await slack_request("auth.test");
    py::Obj data = result.get("data");
    // Two levels are checked: success tells whether the request worked, ok whether Slack accepted
    // it, since Slack can report a refusal inside an HTTP 200 answer. ok stays null if data is not
    // a dict or lacks the member, and an absent ok does not count as a refusal.
    py::Obj ok = data && data.is_dict() ? data.get("ok") : py::Obj();
    if (!result.get("success").truthy()) {
      text = py::concat(kFailedPrefix, core::text_form(result.get("error")));
    } else if (ok && !ok.truthy()) {
      py::Obj reason = data.get("error");
      text = py::concat(kFailedPrefix, reason && reason.truthy() ? core::text_form(reason) : py::str("unknown error"));
    } else {
      // Calls the Python method get, so an answer that is a list, for example, raises
      // AttributeError here; the handler below then reports it as a failed connection.
      py::Obj team = data.call_method("get", {py::str("team")});
      py::Obj user = data.call_method("get", {py::str("user")});
      text = py::str("✅ Slack connection successful!\n\nWorkspace: {}\nUser: {}")
                 .call_method("format", {or_unknown(team), or_unknown(user)});
    }
  } catch (const py::Error& e) {
    // Ordinary errors become the text of the answer, so the tool reports them as a failed check;
    // the others go on to the awaiting caller.
    if (!e.is_ordinary()) throw;
    text = py::concat(kFailedPrefix, e.text_obj());
  }
  co_return core::text_content(text);
}

// ------------------------------------------------------------------ lifecycle

namespace {

// Takes the session by value, so the coroutine holds its own reference and does not need the
// connector. The field is not cleared, so closing twice calls the session's close twice.
core::Task<py::Obj> close_task(py::Obj session) {
  if (session && !session.is_none()) session.call_method("close");
  co_return py::none();
}

core::Task<py::Obj> return_value(py::Obj v) { co_return v; }

core::Task<py::Obj> await_close(py::Obj self) {
  // Looks close up on the Python object, so a subclass that overrides it is respected; the plain
  // and the asynchronous exit both do this.
  co_await core::await(self.call_method("close"));
  co_return py::none();
}

// Nothing is opened on entry, because the session exists since construction. The interpreter
// expects a new reference, which is why self is counted up.
PyObject* enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* exit_(PyObject* self, PyObject* args, PyObject* kwargs) {
  return core::detail::guarded([&] {
    // The bound values are dropped; the call is there only to refuse a wrong set of arguments.
    core::bind_args(py::Obj::borrow(args), py::Obj::borrow(kwargs), {"exc_type", "exc_val", "exc_tb"}, "__exit__", 3);
    // close() to completion on an event loop of its own; refused (RuntimeError)
    // while a loop runs in this thread.
    py::Obj coro = py::Obj::borrow(self).call_method("close");
    py::import("asyncio").attr("run").call({coro});
    // None is false to the with statement, so an exception raised in the block is not suppressed.
    // The asynchronous exit keeps the same rule, as await_close returns None too.
    return Py_NewRef(Py_None);
  });
}

PyObject* aenter(PyObject* self, PyObject*) {
  return core::detail::guarded([&] {
    return core::make_coroutine(return_value(py::Obj::borrow(self)), py::Obj::borrow(self), "__aenter__").release();
  });
}

PyObject* aexit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return core::detail::guarded([&] {
    core::bind_args(py::Obj::borrow(args), py::Obj::borrow(kwargs), {"exc_type", "exc_val", "exc_tb"}, "__aexit__",
                    3);
    return core::make_coroutine(await_close(py::Obj::borrow(self)), py::Obj::borrow(self), "__aexit__").release();
  });
}

}  // namespace

// Not a coroutine itself, since args and kwargs are references that may be gone when the Task
// runs. The empty name list means that close takes no arguments, and a wrong call fails at once,
// not when awaited.
core::Task<py::Obj> Slack::py_close(const py::Obj& args, const py::Obj& kwargs) {
  core::bind_args(args, kwargs, {}, "close");
  return close_task(session);
}

py::Obj Slack::py_define_tools(const py::Obj& args, const py::Obj& kwargs) {
  core::bind_args(args, kwargs, {}, "_define_tools");
  return define_tools();
}

// ------------------------------------------------------------------- module

namespace {

// Seconds that a request may take to connect, and to stall while sending or
// receiving; read at call time.
void set_constants(const py::Obj& module) { module.set_attr("SLACK_REQUEST_TIMEOUT", py::integer(30)); }

void load_env_file(const py::Obj&) {
  // Runs before logging is configured, so the logger is fetched by name. Python returns the same
  // object for the same name, so this is the logger that kDef names below.
  channels_bridge::dotenv::load(py::import("logging").attr("getLogger").call({py::str(kLoggerName)}));
}

// The signature text is documentation only: the default that counts for base_url is
// kDefaultBaseUrl in the constructor, so the two must agree. The replacing entry for
// _test_connection depends on the methods made from the tool table being registered before this
// list.
const core::ClassDef kDef = {
    .module_name = "channels_bridge",
    .class_name = "SlackConnector",
    .doc = "Slack MCP connector: messages, channels, reactions and a connection test.",
    .signature = "(base_url='https://slack.com/api', bot_token=None, team_id=None, channels=None)",
    .create = core::construct<Slack>,
    .tools = kTools,
    .methods = {core::async_method<&Slack::py_slack_request>("slack_request"),
                core::async_method<&Slack::py_close>("close"),
                core::sync_method<&Slack::py_define_tools>("_define_tools"),
                replacing(core::detail::kw_method("_test_connection", test_connection_method, nullptr)),
                {"__enter__", enter, METH_NOARGS, nullptr},
                core::detail::kw_method("__exit__", exit_, nullptr),
                {"__aenter__", aenter, METH_NOARGS, nullptr},
                core::detail::kw_method("__aexit__", aexit, nullptr)},
    .fields = {core::field<&Slack::base_url>("base_url"), core::field<&Slack::bot_token>("bot_token"),
               core::field<&Slack::team_id>("team_id"), core::field<&Slack::channels>("channels"),
               core::field<&Slack::headers>("headers"), core::field<&Slack::session>("session"),
               core::field<&Slack::request_count>("request_count"),
               core::field<&Slack::last_request_time>("last_request_time")},
    .init_module = set_constants,
    .before_logging = load_env_file,
    .log_format = "%(asctime)s %(levelname)s %(message)s",
    .logger_name = kLoggerName,
};

}  // namespace

}  // namespace channels_bridge

HALVARINE_MODULE(channels_bridge, channels_bridge::kDef)

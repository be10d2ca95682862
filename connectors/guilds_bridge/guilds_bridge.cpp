// Discord connector: a bot sends messages to and reads messages from Discord
// channels over version 10 of the Discord REST API. From top to bottom: the
// identity and texts, the connector with its own initialize/tools/list
// answers, the request function discord_request, one coroutine per tool, the
// tool table and the module.
//
// Requests go to the constructor's base_url when one is given, else to the
// module attribute DISCORD_API_BASE as it is at the time of the call.
// DISCORD_HTTP_TIMEOUT (seconds) limits connecting and every stall while
// sending or receiving.
#include <cmath>
#include <optional>
#include <string>

#include "descriptor.h"
#include "module.h"
#include "py_http.h"
#include "tool_args.h"

namespace {

constexpr const char* kApiBase = "https://discord.com/api/v10";
constexpr double kDefaultTimeout = 30.0;
constexpr const char* kUserAgent = "DiscordBot (MCP Server, 1.0.0)";
constexpr const char* kMissingToken =
    "Provided DISCORD_BOT_TOKEN is invalid or Missing DISCORD_BOT_TOKEN environment variable";
constexpr const char* kNoChannel = "Missing required argument 'channel_id' (the ID of a Discord channel)";

// Seconds as people write them: 30 -> "30", 0.25 -> "0.25".
std::string seconds_text(double s) {
  if (s == std::floor(s) && s < 1e15) return std::to_string(static_cast<long long>(s));
  return py::real(s).to_str();
}

bool is_get(const std::string& method) {
  std::string up = method;
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return up == "GET";
}

// "channels/<id>/messages", the id as one encoded path segment. A call
// without a channel (absent, null or empty) never reaches the service.
std::string channel_messages_path(const py::Obj& args) {
  py::Obj channel = args.get("channel_id");
  if (!channel || channel.is_none() || (channel.is_str() && PyUnicode_GET_LENGTH(channel.get()) == 0))
    py::raise(PyExc_ValueError, kNoChannel);
  return "channels/" + core::segment(channel) + "/messages";
}

py::Obj error_object(const py::Obj& text) { return py::dict({{"error", text}}); }

class Discord : public core::Connector {
 public:
  Discord(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs) : Connector(module) {
    auto a = core::bind_args(args, kwargs, {"discord_token", "base_url", "server", "channel_id"}, "DiscordConnector");
    py::check_optional_str(a[0], "discord_token");
    if (a[1]) py::check_arg(a[1], "base_url", &PyUnicode_Type);
    py::check_optional_str(a[2], "server");
    py::check_optional_str(a[3], "channel_id");  // accepted, not kept

    set_base_url(a[1]);
    server = a[2] ? a[2] : py::none();
    token = a[0] ? a[0] : py::none();
    if (py::missing_text(token)) {
      py::write_stderr_line(kMissingToken);
      py::exit_process(1);
    }
    headers = py::dict({{"Authorization", py::concat("Bot ", token)},
                        {"Content-Type", py::str("application/json")},
                        {"User-Agent", py::str(kUserAgent)}});

    using core::descriptor;
    using core::prop;
    tools = py::list({
        descriptor("discord_send_message", "Send a message to a Discord channel",
                   {{"channel_id", prop("string")}, {"message", prop("string")}}, {"channel_id", "message"}),
        descriptor("discord_read_messages", "Read recent messages from a Discord channel",
                   {{"channel_id", prop("string")}, {"limit", prop("integer", py::integer(50))}}, {"channel_id"}),
    });
  }

  const core::Identity& identity() const override {
    static const core::Identity id{"Discord", "discord-server", "1.0.0"};
    return id;
  }
  std::span<const core::ToolEntry> tool_table() const override;

  // Own answers: `params` is not read, so no value of it is refused.
  core::Task<py::Obj> handle_initialize(py::Obj) override {
    const core::Identity& id = identity();
    co_return py::dict(
        {{"protocolVersion", py::str("2025-06-18")},
         {"serverInfo", py::dict({{"name", py::str(id.server_name)}, {"version", py::str(id.server_version)}})},
         {"capabilities", py::dict({{"tools", py::dict()}, {"resources", py::dict()}, {"prompts", py::dict()}})}});
  }
  core::Task<py::Obj> handle_tools_list(py::Obj) override { co_return py::dict({{"tools", tools}}); }

  // ---- state (Python attributes of the same names) ----
  py::Obj server;   // str or None; kept for the host, not used
  py::Obj token;    // the bot token, never empty
  py::Obj headers;  // Authorization, Content-Type, User-Agent: sent with every request

  // The address requests go to (the `base_url` attribute).
  py::Obj api_base() const { return base_url_ ? base_url_ : module_attr("DISCORD_API_BASE"); }
  // A given non-empty str is used as is; None or "" falls back to DISCORD_API_BASE.
  void set_base_url(const py::Obj& v) {
    if (v && !v.is_none()) py::check_arg(v, "base_url", &PyUnicode_Type);
    base_url_ = py::missing_text(v ? v : py::none()) ? py::Obj() : v;
  }

  core::Task<py::Obj> discord_request(std::string endpoint, std::string method, py::Obj data, py::Obj params);
  core::Task<py::Obj> py_discord_request(const py::Obj& args, const py::Obj& kwargs);

  core::Task<py::Obj> send_message(py::Obj args);
  core::Task<py::Obj> read_messages(py::Obj args);
  core::Task<py::Obj> test_connection(py::Obj args);
  core::Task<py::Obj> py_test_connection(const py::Obj& args, const py::Obj& kwargs);

 private:
  double timeout() const { return module_seconds("DISCORD_HTTP_TIMEOUT", kDefaultTimeout); }
  std::string url(const std::string& endpoint) const { return api_base().to_str() + "/" + endpoint; }

  py::Obj base_url_;  // null: DISCORD_API_BASE at call time
};

// ------------------------------------------------------------ request function

// GET sends `params` as the query; every other method is sent as a POST with
// `data` as the JSON body. Returns the decoded JSON answer, or {"error": text}
// after any failure (a status outside 200-299, no connection, a time-out, a
// body that is not JSON), with one line on stderr.
core::Task<py::Obj> Discord::discord_request(std::string endpoint, std::string method, py::Obj data,
                                             py::Obj params) {
  py::Obj line, text;
  try {
    bool get = is_get(method);
    py::Obj query = get ? params : py::Obj();
    py::Obj body = get ? py::Obj() : data;
    http::Request req = core::build_request(get ? "GET" : "POST", url(endpoint), headers, query, body, timeout());
    co_return core::json_body(core::send_http(req));
  } catch (const core::HttpError& e) {
    text = e.text_obj();
    if (const http::Response* resp = e.response())
      line = py::concat("Discord API error " + std::to_string(resp->status) + ": ", core::text_body(*resp));
    else
      line = py::concat("Request failed: ", text);
  } catch (const py::Error& e) {
    if (!e.is_ordinary()) throw;
    text = e.text_obj();
    line = py::concat("Request failed: ", text);
  }
  py::write_stderr_line(line);
  co_return error_object(text);
}

// Python: discord_request(endpoint, method="GET", data=None, params=None)
core::Task<py::Obj> Discord::py_discord_request(const py::Obj& args, const py::Obj& kwargs) {
  auto a = core::bind_args(args, kwargs, {"endpoint", "method", "data", "params"}, "discord_request", 1);
  py::check_arg(a[0], "endpoint", &PyUnicode_Type);
  if (a[1]) py::check_arg(a[1], "method", &PyUnicode_Type);
  if (a[2] && !a[2].is_none()) py::check_arg(a[2], "data", &PyDict_Type);
  if (a[3] && !a[3].is_none()) py::check_arg(a[3], "params", &PyDict_Type);
  return discord_request(a[0].str_utf8(), a[1] ? a[1].str_utf8() : std::string("GET"), a[2], a[3]);
}

// ------------------------------------------------------------------ tools

core::Task<py::Obj> Discord::send_message(py::Obj args) {
  std::string path = channel_messages_path(args);
  py::Obj body = py::dict({{"content", core::optional(args, "message")}});
  py::Obj result = co_await discord_request(path, "POST", body, py::Obj());
  co_return core::json_content(result);
}

// At most 100 messages: a larger limit is sent as 100, anything else as given.
// A limit that cannot be compared with a number fails the tool.
core::Task<py::Obj> Discord::read_messages(py::Obj args) {
  std::string path = channel_messages_path(args);
  py::Obj limit = core::optional(args, "limit", py::integer(50));
  py::Obj cap = py::integer(100);
  int above = PyObject_RichCompareBool(cap.get(), limit.get(), Py_LT);
  if (above < 0) py::raise_current();
  py::Obj params = py::dict({{"limit", above ? cap : limit}});
  py::Obj result = co_await discord_request(path, "GET", py::Obj(), params);
  co_return core::json_content(result);
}

// Its own GET of users/@me, so that the status and the raw body can be shown;
// every outcome becomes one status text.
core::Task<py::Obj> Discord::test_connection(py::Obj) {
  py::Obj text;
  double limit = timeout();
  try {
    http::Request req = core::build_request("GET", url("users/@me"), headers, {}, {}, limit);
    http::Result r = core::perform_http(req);
    if (!r.response) {
      switch (r.failure->kind) {
        case http::FailureKind::Connect:
          text = py::str("❌ Connection failed - cannot reach Discord servers");
          break;
        case http::FailureKind::Timeout:
          text = py::str("❌ Connection timed out after " + seconds_text(limit) + " seconds");
          break;
        default:
          text = py::concat("Request error: ", core::HttpError::from_failure(*r.failure).text_obj());
      }
    } else if (r.response->status == 200) {
      py::Obj answer = core::json_body(*r.response);
      py::Obj name = py::Obj::steal(PyObject_GetItem(answer.get(), py::str("username").get()));
      text = py::concat(" Connection successful! Logged in as: ", core::text_form(name));
    } else {
      text = py::concat("❌ API returned status " + std::to_string(r.response->status) + ": ",
                        core::text_body(*r.response));
    }
  } catch (const py::Error& e) {
    if (!e.is_ordinary()) throw;
    text = py::concat("❌ Unexpected error: ", e.text_obj());
  }
  co_return core::text_content(text);
}

// Python: _test_connection(args=None); the argument is not read.
core::Task<py::Obj> Discord::py_test_connection(const py::Obj& args, const py::Obj& kwargs) {
  auto a = core::bind_args(args, kwargs, {"args"}, "_test_connection");
  if (a[0] && !a[0].is_none()) core::check_tool_args(a[0]);
  return test_connection(py::dict());
}

// ------------------------------------------------------------ tool table, module

// discord_test_connection runs when called but is not listed by tools/list.
constexpr core::ToolEntry kTools[] = {
    core::tool<&Discord::send_message>("discord_send_message", "_send_message"),
    core::tool<&Discord::read_messages>("discord_read_messages", "_read_messages"),
    core::tool<&Discord::test_connection>("discord_test_connection", "_test_connection"),
};

std::span<const core::ToolEntry> Discord::tool_table() const { return kTools; }

Discord& self_of(PyObject* self) { return static_cast<Discord&>(*core::detail::connector_of(self)); }

// `base_url`: the address requests go to; setting it follows the
// constructor's rules.
PyGetSetDef base_url_field() {
  getter get = [](PyObject* self, void*) -> PyObject* {
    return core::detail::guarded([&] { return self_of(self).api_base().release(); });
  };
  setter set = [](PyObject* self, PyObject* value, void*) -> int {
    try {
      if (!value) py::raise(PyExc_AttributeError, "cannot delete base_url");
      self_of(self).set_base_url(py::Obj::borrow(value));
      return 0;
    } catch (...) {
      py::set_error_from_current_exception();
      return -1;
    }
  };
  return {"base_url", get, set, "Address of the Discord REST API that requests go to.", nullptr};
}

// Replaces the tool table's one-argument _test_connection, which would refuse
// a call without an argument object.
PyMethodDef test_connection_method() {
  PyMethodDef md = core::async_method<&Discord::py_test_connection>("_test_connection");
  md.ml_flags |= METH_COEXIST;
  return md;
}

void init_module(const py::Obj& module) {
  module.set_attr("DISCORD_API_BASE", py::str(kApiBase));
  module.set_attr("DISCORD_HTTP_TIMEOUT", py::real(kDefaultTimeout));
}

const core::ClassDef kDef = {
    .module_name = "guilds_bridge",
    .class_name = "DiscordConnector",
    .doc = "MCP server whose tools send and read a Discord bot's channel messages.",
    .signature = "(discord_token=None, base_url=DISCORD_API_BASE, server=None, channel_id=None)",
    .create = core::construct<Discord>,
    .tools = kTools,
    .methods = {core::async_method<&Discord::py_discord_request>("discord_request"), test_connection_method()},
    .fields = {base_url_field(), core::field<&Discord::server>("server"), core::field<&Discord::token>("token"),
               core::field<&Discord::headers>("headers")},
    .init_module = init_module,
    .logger_name = "discord-mcp",
};

}  // namespace

HALVARINE_MODULE(guilds_bridge, kDef)

// The protocol layer: the request loop, JSON-RPC dispatch and the tool
// dispatcher. Transport lives in line_io.cpp; value forms in py.cpp.
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <initializer_list>
#include <optional>
#include <string_view>
#include <string>

#include "connector.h"
#include "json_writer.h"
#include "line_io.h"
#include "tool_args.h"

namespace core {
namespace {

// Call inside a catch (...) block: the failure in flight as a Python error
// when it is an ordinary one (a C++ failure becomes a RuntimeError). Anything
// else (cancellation, SystemExit, KeyboardInterrupt) goes on propagating.
py::Error ordinary_failure() {
  try {
    throw;
  } catch (const py::Error& e) {
    if (!e.is_ordinary()) throw;
    return e;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return py::Error::fetch();
  }
}

py::Obj jsonrpc_envelope(const py::Obj& id, const char* kind, const py::Obj& payload) {
  static const py::Obj& version = *new py::Obj(py::str("2.0"));
  py::Obj r = py::dict();
  r.set("jsonrpc", version);
  r.set("id", id);
  r.set(kind, payload);
  return r;
}

}  // namespace

void check_tool_args(const py::Obj& args) { py::check_arg(args, "args", &PyDict_Type); }

// ------------------------------------------------------------ defaults ----

Task<py::Obj> Connector::handle_initialize(py::Obj params) {
  py::check_arg(params, "params", &PyDict_Type);
  const Identity& id = identity();
  co_return py::dict({{"protocolVersion", py::str("2025-06-18")},
                      {"capabilities", py::dict({{"tools", py::dict()}, {"resources", py::dict()}, {"prompts", py::dict()}})},
                      {"serverInfo", py::dict({{"name", py::str(id.server_name)}, {"version", py::str(id.server_version)}})}});
}

Task<py::Obj> Connector::handle_tools_list(py::Obj params) {
  py::check_arg(params, "params", &PyDict_Type);
  co_return py::dict({{"tools", tools ? tools : py::none()}});
}

// ---------------------------------------------------------- dispatcher ----

Task<py::Obj> Connector::handle_tools_call(py::Obj tool_name, py::Obj arguments) {
  py::check_arg(tool_name, "tool_name", &PyUnicode_Type);
  bool no_args = !arguments || arguments.is_none();
  if (!no_args) py::check_arg(arguments, "arguments", &PyDict_Type);

  if (!quiet_dispatch()) {
    py::Obj shown = no_args ? py::str("None") : py::masked(arguments).repr_obj();
    py::Obj head = py::concat("🛠️ handle_tools_call: ", tool_name, ", args=");
    py::write_stderr_line(py::Obj::steal(PyUnicode_Concat(head.get(), shown.get())));
  }

  const ToolEntry* entry = nullptr;
  std::span<const ToolEntry> table = tool_table();
  for (const ToolEntry& e : table) {
    if (PyUnicode_CompareWithASCIIString(tool_name.get(), e.tool_name) == 0) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    py::Obj names = py::list();
    for (const ToolEntry& e : table) names.append(py::str(e.tool_name));
    co_return py::dict({{"success", py::boolean(false)},
                        {"type", py::str("tools_call")},
                        {"error", py::concat("Unknown tool: ", tool_name)},
                        {"available_tools", names}});
  }

  std::optional<py::Error> failure;
  py::Obj result;
  try {
    // The argument is chosen before the co_await: GCC 12 destroys a
    // ?: temporary inside a co_await operand twice (one reference too few).
    py::Obj call_args = no_args ? py::dict() : arguments;
    py::Obj content = co_await entry->invoke(*this, std::move(call_args));
    result = py::dict({{"success", py::boolean(true)},
                       {"type", py::str("tools_call")},
                       {"tool", tool_name},
                       {"content", content ? content : py::none()},
                       {"timestamp", py::utc_timestamp()}});
  } catch (...) {
    failure = ordinary_failure();
  }
  if (failure) {
    co_return py::dict({{"success", py::boolean(false)},
                        {"type", py::str("tools_call")},
                        {"tool", tool_name},
                        {"error", py::concat("Tool execution failed: ", failure->text_obj())}});
  }
  co_return result;
}

// ------------------------------------------------------- JSON-RPC layer ----

Task<py::Obj> Connector::handle_request(py::Obj request) {
  py::check_arg(request, "request", &PyDict_Type);
  py::Obj method = request.get("method");
  py::Obj params = request.get("params");
  if (!params) params = py::dict();
  py::Obj request_id = request.get("id");

  py::write_stderr_line(py::concat("📩 Incoming request: ", py::masked(request).repr_obj()));

  if (!request_id || request_id.is_none()) {
    if (method && PyUnicode_CheckExact(method.get()) &&
        PyUnicode_CompareWithASCIIString(method.get(), "notifications/initialized") == 0)
      py::write_stderr_line("✅ Notification received: initialized");
    else
      py::write_stderr_line(py::concat("⚡ Ignored notification: ", text_form(method)));
    co_return py::Obj();
  }

  std::optional<py::Error> failure;
  py::Obj response;
  try {
    bool is_str = method && PyUnicode_CheckExact(method.get());
    auto is = [&](const char* name) { return is_str && PyUnicode_CompareWithASCIIString(method.get(), name) == 0; };
    py::Obj result;
    if (is("initialize")) {
      result = co_await handle_initialize(params);
    } else if (is("tools/list")) {
      result = co_await handle_tools_list(params);
    } else if (is("tools/call")) {
      if (!PyDict_Check(params.get()))
        py::raise(PyExc_AttributeError, "'" + std::string(params.type_name()) + "' object has no attribute 'get'");
      py::Obj tool_name;
      for (const char* key : {"tool", "name"}) {
        py::Obj v = params.get(key);
        if (v && v.truthy()) {
          tool_name = v;
          break;
        }
      }
      if (!tool_name) tool_name = params.get("toolName");
      if (!tool_name) tool_name = py::none();
      py::Obj arguments = params.get("arguments");
      if (!arguments) arguments = py::none();  // no ?: inside the co_await (see handle_tools_call)
      result = co_await handle_tools_call(tool_name, arguments);
    } else if (is("resources/list")) {
      result = py::dict({{"resources", py::list()}});
    } else if (is("prompts/list")) {
      result = py::dict({{"prompts", py::list()}});
    } else {
      PyErr_SetObject(PyExc_Exception, py::concat("Unknown method: ", text_form(method)).get());
      py::raise_current();
    }
    response = jsonrpc_envelope(request_id, "result", result ? result : py::none());
  } catch (...) {
    failure = ordinary_failure();
  }
  if (failure) {
    py::log_exception(logger(), "Error handling request", *failure);
    co_return jsonrpc_envelope(request_id, "error",
                               py::dict({{"code", py::integer(-32603)}, {"message", failure->text_obj()}}));
  }
  co_return response;
}

// ---------------------------------------------------------- request loop ----

namespace {

// A str object holding the ASCII pieces given, one after the other (the
// JSON writer writes nothing but ASCII, so no decoding is needed).
py::Obj ascii_str(std::initializer_list<std::string_view> pieces) {
  size_t n = 0;
  for (std::string_view p : pieces) n += p.size();
  py::Obj s = py::Obj::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
  char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s.get()));
  for (std::string_view p : pieces) {
    std::memcpy(out, p.data(), p.size());
    out += p.size();
  }
  return s;
}

// The reply line on stdout, its masked echo on stderr, then the flush (both
// texts end with their line feed).
void send_reply(const py::Obj& line, const py::Obj& echo) {
  line_io::write_reply(line);
  py::write_stderr_text(echo);
  py::flush_stdout();
}

// The reply and its echo written by the C++ JSON writer; false (nothing
// written) when the reply holds a value that only the interpreter's json
// module writes.
bool send_reply_fast(const py::Obj& response) {
  std::optional<json::Written> reply = json::dumps(response);
  if (!reply) return false;
  py::Obj line = ascii_str({reply->text, "\n"});
  py::Obj echo;
  if (reply->secrets.empty()) {
    echo = ascii_str({"response_json: ", reply->text, "\n"});
  } else {
    std::string shown = json::masked_text(*reply);
    echo = ascii_str({"response_json: ", shown, "\n"});
  }
  send_reply(line, echo);
  return true;
}

// A large reply (a query result, a listing) is built in a few buffers of a
// megabyte or more, freed right after it is written. By default such a
// buffer is mapped afresh each time and unmapped on free, so every large
// reply pays again for faulting in all of its pages: thousands of faults for
// a 10,000-row result. Served from the heap and kept there, they are reused
// by the next reply. Up to kKept bytes stay allocated after a large reply.
void keep_large_buffers() {
#ifdef __GLIBC__
  constexpr int kKept = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, kKept);
  mallopt(M_TRIM_THRESHOLD, kKept);
#endif
}

// One turn after the liveness line: read, parse, dispatch, reply.
Task<void> serve_one_line(Connector& c) {
  py::Obj raw = co_await line_io::read_line();
  if (PyBytes_GET_SIZE(raw.get()) == 0) {
    py::log(c.logger(), "info", "stdin EOF detected; waiting for reconnect...");
    co_await sleep(1.0);
    co_return;
  }
  py::Obj text;
  std::optional<py::Error> bad;
  try {
    text = py::Obj::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()), "strict"))
               .call_method("strip");
  } catch (const py::Error& e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
    bad = e;
  }
  if (!bad && PyUnicode_GET_LENGTH(text.get()) == 0) co_return;
  py::Obj request;
  if (!bad) {
    try {
      request = py::json_loads(text);
    } catch (const py::Error& e) {
      if (!py::is_json_decode_error(e)) throw;
      bad = e;
    }
  }
  if (bad) {
    py::write_stderr_line(py::concat("Invalid JSON: ", bad->text_obj()));
    co_return;
  }

  py::Obj response = co_await c.handle_request(request);
  if (!response || response.is_none()) co_return;
  if (send_reply_fast(response)) co_return;
  py::Obj line = py::json_dumps_obj(response);  // pure ASCII
  py::Obj shown = py::masked(response);
  py::Obj echo = shown.is(response) ? line : py::json_dumps_obj(shown);
  send_reply(py::concat("", line, "\n"), py::concat("response_json: ", echo, "\n"));
}

}  // namespace

Task<void> Connector::run() {
  keep_large_buffers();
  if (has_init_db()) co_await init_db();
  py::write_stderr_line(std::string(identity().service_name) + " MCP Server starting...");
  for (;;) {
    static const py::Obj& alive = *new py::Obj(py::str("✅ Still running...\n"));
    py::write_stderr_text(alive);
    std::optional<py::Error> failure;
    try {
      co_await serve_one_line(*this);
    } catch (...) {
      failure = ordinary_failure();
    }
    if (failure) {
      py::write_stderr_line(py::concat("Server error: ", failure->text_obj()));
      py::log_exception(py::root_logger(), "Server error in run loop", *failure);
      co_await sleep(0.1);
    }
  }
}

}  // namespace core

// What a connector is to the core: its identity, its descriptor list, its
// tool table and its tool methods, plus the optional hooks (start step, own
// answers to initialize/tools/list, quiet dispatch). The core supplies run(),
// handle_request(), the default handle_initialize()/handle_tools_list() and
// handle_tools_call(); see server.cpp.
//
// A connector module is declared with core::ClassDef (module.h), which turns
// the C++ class into a Python class whose instances the host constructs with
// keyword arguments.
#pragma once

#include <span>
#include <string>

#include "coro.h"
#include "py.h"

namespace core {

class Connector;

struct Identity {
  const char* service_name;    // banner: "<service_name> MCP Server starting..."
  const char* server_name;     // serverInfo.name
  const char* server_version;  // serverInfo.version
};

using ToolInvoker = Task<py::Obj> (*)(Connector&, py::Obj args);

// One row of a connector's tool table.
struct ToolEntry {
  const char* tool_name;    // as clients call it, e.g. "gdrive_list_files"
  const char* method_name;  // the Python method, e.g. "_list_files"
  ToolInvoker invoke;
  PyCFunction py_method;    // METH_O trampoline exposed under method_name
};

class Connector {
 public:
  // `module` is the connector's module object (logger, constants).
  explicit Connector(py::Obj module) : module_(std::move(module)) {}
  virtual ~Connector() = default;

  // --- supplied by the connector -------------------------------------
  virtual const Identity& identity() const = 0;
  virtual std::span<const ToolEntry> tool_table() const = 0;

  // Hook (a): start step awaited by run() before the banner.
  virtual bool has_init_db() const { return false; }
  virtual Task<void> init_db() { co_return; }
  // Hook (b): own answers. The defaults check `params` and answer as the core does.
  virtual Task<py::Obj> handle_initialize(py::Obj params);
  virtual Task<py::Obj> handle_tools_list(py::Obj params);
  // Hook (c): no dispatcher trace line.
  virtual bool quiet_dispatch() const { return false; }

  // --- supplied by the core ------------------------------------------
  Task<void> run();
  Task<py::Obj> handle_request(py::Obj request);
  Task<py::Obj> handle_tools_call(py::Obj tool_name, py::Obj arguments);

  // The descriptor list answered by tools/list (a Python list).
  py::Obj tools;

  // The connector's module, and its attributes read at call time (e.g. a
  // service's base address).
  const py::Obj& module() const { return module_; }
  py::Obj module_attr(const char* name) const { return module_.attr(name); }
  std::string module_str(const char* name) const { return module_.attr(name).to_str(); }
  // A number of seconds from a module attribute (a time-out that a host or a
  // test may change): the attribute's value when it is a positive finite
  // int or float, else `fallback`.
  double module_seconds(const char* name, double fallback) const;
  py::Obj logger() const { return module_.attr("logger"); }

 private:
  py::Obj module_;
};

// Argument object check of tool methods ("args" must be a dict).
void check_tool_args(const py::Obj& args);

namespace detail {
template <class M>
struct member_class;
template <class C, class R, class A>
struct member_class<R (C::*)(A)> {
  using type = C;
};
Connector* connector_of(PyObject* self);  // from the Python wrapper; raises if unbound
}  // namespace detail

// Builds a tool-table row for a member function Task<py::Obj> C::fn(py::Obj args).
template <auto Method>
constexpr ToolEntry tool(const char* tool_name, const char* method_name) {
  using C = typename detail::member_class<decltype(Method)>::type;
  ToolInvoker inv = [](Connector& c, py::Obj args) -> Task<py::Obj> {
    return (static_cast<C&>(c).*Method)(std::move(args));
  };
  PyCFunction py = [](PyObject* self, PyObject* arg) -> PyObject* {
    try {
      Connector* c = detail::connector_of(self);
      py::Obj args = py::Obj::borrow(arg);
      check_tool_args(args);
      Task<py::Obj> t = (static_cast<C&>(*c).*Method)(std::move(args));
      return make_coroutine(std::move(t), py::Obj::borrow(self), "tool").release();
    } catch (...) {
      py::set_error_from_current_exception();
      return nullptr;
    }
  };
  return ToolEntry{tool_name, method_name, inv, py};
}

}  // namespace core

// Declares a connector module: one CPython extension module (multi-phase
// initialisation) holding one connector class built from a C++ Connector.
//
//   const core::ClassDef kDef = {
//       .module_name = "files_bridge", .class_name = "GoogleDriveConnector",
//       .signature = "(access_token=None, ...)",
//       .create = core::construct<GoogleDrive>, .tools = kTools,
//       .methods = {core::async_method<&GoogleDrive::refresh>("refresh_access_token")},
//       .fields = {core::field<&GoogleDrive::headers>("headers")},
//       .init_module = set_constants};
//   HALVARINE_MODULE(files_bridge, kDef)
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "connector.h"

namespace core {

using Factory = std::unique_ptr<Connector> (*)(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs);

struct ClassDef {
  const char* module_name = nullptr;  // short name, e.g. "files_bridge"
  const char* class_name = nullptr;   // e.g. "GoogleDriveConnector"
  const char* doc = nullptr;
  // The constructor's parameters as Python writes them, e.g.
  // "(token=None, base_url=None)": the class's __text_signature__, so that
  // inspect.signature() and help() show them. Keep it in step with the names
  // the constructor binds.
  const char* signature = nullptr;
  Factory create = nullptr;
  std::span<const ToolEntry> tools;
  std::vector<PyMethodDef> methods;  // extra methods beyond the core's and the tools'
  std::vector<PyGetSetDef> fields;   // extra attributes beyond `tools`
  void (*init_module)(const py::Obj& module) = nullptr;  // module constants
  // Runs first on import, before logging is configured (e.g. loading an
  // environment file into the process environment).
  void (*before_logging)(const py::Obj& module) = nullptr;
  const char* log_format = nullptr;   // basicConfig format; null: the interpreter's default
  const char* logger_name = nullptr;  // name of `logger`; null: the module's __name__
  bool has_init_db = false;          // expose init_db() to Python
};

PyObject* module_init(const ClassDef& def);

template <class C>
std::unique_ptr<Connector> construct(const py::Obj& module, const py::Obj& args, const py::Obj& kwargs) {
  return std::make_unique<C>(module, args, kwargs);
}

// Binds positional and keyword arguments to parameter names, as
// def func(name0=None, name1=None, ...) would; a slot left unfilled is a null
// Obj. The first `required` names must be given.
std::vector<py::Obj> bind_args(const py::Obj& args, const py::Obj& kwargs, std::initializer_list<const char*> names,
                               const char* func, size_t required = 0);

namespace detail {
template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using cls = C;
};
template <class M>
struct method_of;
template <class C, class R, class... A>
struct method_of<R (C::*)(A...)> {
  using cls = C;
};
// A METH_VARARGS | METH_KEYWORDS method table entry.
inline PyMethodDef kw_method(const char* name, PyCFunctionWithKeywords fn, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS, doc};
}
template <class F>
PyObject* guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    py::set_error_from_current_exception();
    return nullptr;
  }
}
}  // namespace detail

// A method returning an awaitable: Task<py::Obj> C::fn(py::Obj args, py::Obj kwargs).
// A coroutine starts only when awaited, so it must take its parameters by
// value: references would point at temporaries that are gone by then.
template <auto Method>
PyMethodDef async_method(const char* name, const char* doc = nullptr) {
  using C = typename detail::method_of<decltype(Method)>::cls;
  PyCFunctionWithKeywords fn = [](PyObject* self, PyObject* args, PyObject* kwargs) -> PyObject* {
    return detail::guarded([&] {
      auto& c = static_cast<C&>(*detail::connector_of(self));
      Task<py::Obj> t = (c.*Method)(py::Obj::borrow(args), py::Obj::borrow(kwargs));
      return make_coroutine(std::move(t), py::Obj::borrow(self), "method").release();
    });
  };
  return detail::kw_method(name, fn, doc);
}

// A plain method: py::Obj C::fn(const py::Obj& args, const py::Obj& kwargs).
template <auto Method>
PyMethodDef sync_method(const char* name, const char* doc = nullptr) {
  using C = typename detail::method_of<decltype(Method)>::cls;
  PyCFunctionWithKeywords fn = [](PyObject* self, PyObject* args, PyObject* kwargs) -> PyObject* {
    return detail::guarded([&] {
      auto& c = static_cast<C&>(*detail::connector_of(self));
      return (c.*Method)(py::Obj::borrow(args), py::Obj::borrow(kwargs)).release();
    });
  };
  return detail::kw_method(name, fn, doc);
}

// An attribute backed by a py::Obj member (readable and writable from Python).
template <auto Member>
PyGetSetDef field(const char* name, const char* doc = nullptr) {
  using C = typename detail::member_of<decltype(Member)>::cls;
  getter g = [](PyObject* self, void*) -> PyObject* {
    return detail::guarded([&] {
      auto& c = static_cast<C&>(*detail::connector_of(self));
      const py::Obj& v = c.*Member;
      return v ? v.new_ref() : Py_NewRef(Py_None);
    });
  };
  setter s = [](PyObject* self, PyObject* value, void*) -> int {
    try {
      if (!value) py::raise(PyExc_AttributeError, "cannot delete this attribute");
      auto& c = static_cast<C&>(*detail::connector_of(self));
      c.*Member = py::Obj::borrow(value);
      return 0;
    } catch (...) {
      py::set_error_from_current_exception();
      return -1;
    }
  };
  return {name, g, s, doc, nullptr};
}

}  // namespace core

#define HALVARINE_MODULE(name, def) \
  PyMODINIT_FUNC PyInit_##name(void) { return ::core::module_init(def); }

// Turns a ClassDef into a CPython extension module with one connector class.
#include "module.h"

#include <string>

namespace core {
namespace {

// Builds a Python extension module around one connector class described by a ClassDef. module_init
// records the definition and returns the module definition; the import then runs module_exec,
// which sets up logging, runs the definition's hooks and assembles the class from method and
// attribute tables. Instances are thin wrappers that own a C++ Connector, created in __init__.
// Methods fetch that connector through connector_of, bind their arguments with bind_args and
// return a coroutine for the connector's task. The definition and the class tables are
// process-wide state, so module_init must come before everything else.
struct Wrapper {
  // The object header has to stay first: self is cast between PyObject* and Wrapper* throughout.
  PyObject_HEAD
  Connector* impl;
};

// One connector module per shared object.
const ClassDef* g_def = nullptr;
// Its address also identifies the module: wrapper_init looks the module up by this definition.
PyModuleDef g_moduledef = {PyModuleDef_HEAD_INIT};

// Leaves impl null until __init__ has run. An object made by __new__ alone, or by a subclass whose
// __init__ skips the base one, therefore raises in connector_of instead of following a bad
// pointer.
PyObject* wrapper_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<Wrapper*>(type->tp_alloc(type, 0));
  if (self) self->impl = nullptr;
  return reinterpret_cast<PyObject*>(self);
}

int wrapper_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    // Searches the base classes too, so a Python subclass of the connector still finds this
    // module.
    PyObject* mod = PyType_GetModuleByDef(Py_TYPE(self), &g_moduledef);  // borrowed
    if (!mod) py::raise_current();
    py::Obj kw = kwargs ? py::Obj::borrow(kwargs) : py::dict();
    std::unique_ptr<Connector> impl = g_def->create(py::Obj::borrow(mod), py::Obj::borrow(args), kw);
    auto* w = reinterpret_cast<Wrapper*>(self);
    // The old connector goes only after create has succeeded, so when a repeated __init__ fails
    // the object keeps the one it had.
    delete w->impl;
    w->impl = impl.release();
    return 0;
  } catch (...) {
    py::set_error_from_current_exception();
    return -1;
  }
}

void wrapper_dealloc(PyObject* self) {
  auto* w = reinterpret_cast<Wrapper*>(self);
  // Read before tp_free, since self is gone afterwards. Each instance of a heap type holds a
  // reference to its type, which the last line gives back.
  PyTypeObject* type = Py_TYPE(self);
  delete w->impl;
  w->impl = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

using detail::guarded;

PyObject* m_run(PyObject* self, PyObject*) {
  return guarded([&] {
    Connector& c = *detail::connector_of(self);
    // The connector belongs to self, so the wrapper is handed over along with the task that works
    // on it.
    return make_coroutine(c.run(), py::Obj::borrow(self), "run").release();
  });
}

PyObject* m_init_db(PyObject* self, PyObject*) {
  return guarded([&] {
    Connector& c = *detail::connector_of(self);
    return make_coroutine(c.init_db(), py::Obj::borrow(self), "init_db").release();
  });
}

PyObject* m_handle_request(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // Binding happens before the coroutine exists, so a missing or unknown argument raises at the
    // call itself, not at the await.
    auto a = bind_args(py::Obj::borrow(args), py::Obj::borrow(kwargs), {"request"}, "handle_request", 1);
    py::check_arg(a[0], "request", &PyDict_Type);
    Connector& c = *detail::connector_of(self);
    return make_coroutine(c.handle_request(a[0]), py::Obj::borrow(self), "handle_request").release();
  });
}

PyObject* m_handle_initialize(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto a = bind_args(py::Obj::borrow(args), py::Obj::borrow(kwargs), {"params"}, "handle_initialize", 1);
    Connector& c = *detail::connector_of(self);
    return make_coroutine(c.handle_initialize(a[0]), py::Obj::borrow(self), "handle_initialize").release();
  });
}

PyObject* m_handle_tools_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto a = bind_args(py::Obj::borrow(args), py::Obj::borrow(kwargs), {"params"}, "handle_tools_list", 1);
    Connector& c = *detail::connector_of(self);
    return make_coroutine(c.handle_tools_list(a[0]), py::Obj::borrow(self), "handle_tools_list").release();
  });
}

PyObject* m_handle_tools_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto a = bind_args(py::Obj::borrow(args), py::Obj::borrow(kwargs), {"tool_name", "arguments"},
                       "handle_tools_call", 1);
    py::check_arg(a[0], "tool_name", &PyUnicode_Type);
    // Only tool_name is required. Omitting arguments leaves a null slot and passing None gives
    // None; both skip the dict check and reach the connector as None.
    if (a[1] && !a[1].is_none()) py::check_arg(a[1], "arguments", &PyDict_Type);
    Connector& c = *detail::connector_of(self);
    return make_coroutine(c.handle_tools_call(a[0], a[1] ? a[1] : py::none()), py::Obj::borrow(self),
                          "handle_tools_call")
        .release();
  });
}

PyObject* get_tools(PyObject* self, void*) {
  return guarded([&] {
    Connector& c = *detail::connector_of(self);
    return c.tools ? c.tools.new_ref() : Py_NewRef(Py_None);
  });
}

int set_tools(PyObject* self, PyObject* value, void*) {
  try {
    // Python signals "del obj.tools" by calling the setter with a null value.
    if (!value) py::raise(PyExc_AttributeError, "cannot delete tools");
    detail::connector_of(self)->tools = py::Obj::borrow(value);
    return 0;
  } catch (...) {
    py::set_error_from_current_exception();
    return -1;
  }
}

// Runs once the module object exists. The order matters: before_logging precedes the logging
// setup, and init_module already finds the module's logger attribute.
int module_exec(PyObject* m) {
  try {
    const ClassDef& def = *g_def;
    py::Obj module = py::Obj::borrow(m);
    init_coroutine_type();

    if (def.before_logging) def.before_logging(module);

    // Logging for the process: basic configuration at INFO on stderr (it
    // changes nothing when the root logger has a handler already), and the
    // module's own logger, named after its import name unless it has a
    // fixed name.
    py::Obj logging = py::import("logging");
    if (def.log_format)
      logging.attr("basicConfig").call_kw({}, {{"level", logging.attr("INFO")}, {"format", py::str(def.log_format)}});
    else
      logging.attr("basicConfig").call_kw({}, {{"level", logging.attr("INFO")}});
    py::Obj name = module.attr("__name__");
    py::Obj logger_name = def.logger_name ? py::str(def.logger_name) : name;
    module.set_attr("logger", logging.attr("getLogger").call({logger_name}));

    if (def.init_module) def.init_module(module);

    // Methods: the core's operations, one per tool, then the connector's own.
    static std::vector<PyMethodDef> methods;
    static std::vector<PyGetSetDef> getset;
    static std::string qualname;
    static std::string doc;
    methods.clear();
    methods.push_back({"run", m_run, METH_NOARGS, "Serves MCP over stdin/stdout until the process ends."});
    methods.push_back(detail::kw_method("handle_request", m_handle_request, nullptr));
    methods.push_back(detail::kw_method("handle_initialize", m_handle_initialize, nullptr));
    methods.push_back(detail::kw_method("handle_tools_list", m_handle_tools_list, nullptr));
    methods.push_back(detail::kw_method("handle_tools_call", m_handle_tools_call, nullptr));
    if (def.has_init_db) methods.push_back({"init_db", m_init_db, METH_NOARGS, "Opens the database."});
    // METH_O means that each tool method takes exactly one positional argument.
    for (const ToolEntry& t : def.tools) methods.push_back({t.method_name, t.py_method, METH_O, nullptr});
    for (const PyMethodDef& md : def.methods) methods.push_back(md);
    // The null entry ends the table; CPython reads entries until it meets one.
    methods.push_back({nullptr, nullptr, 0, nullptr});

    getset.clear();
    getset.push_back({"tools", get_tools, set_tools, "Tool descriptors answered by tools/list.", nullptr});
    for (const PyGetSetDef& g : def.fields) getset.push_back(g);
    getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    // The part before the last dot becomes the class's __module__: "pkg.mod" and "Conn" give
    // "pkg.mod.Conn".
    qualname = name.str_utf8() + "." + def.class_name;
    static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(wrapper_new)},
                                  {Py_tp_init, reinterpret_cast<void*>(wrapper_init)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
                                  {Py_tp_methods, nullptr},
                                  {Py_tp_getset, nullptr},
                                  {Py_tp_doc, nullptr},
                                  {0, nullptr}};
    // The indices follow the order of the slots array above, so reordering it means changing them.
    // The pointers are taken only now because a later push_back could move the tables.
    slots[3].pfunc = methods.data();
    slots[4].pfunc = getset.data();
    // A class doc that starts "Name(...)\n--\n\n" gives the class its
    // __text_signature__; __doc__ is the rest.
    doc = def.doc ? def.doc : "MCP connector.";
    if (def.signature) doc = std::string(def.class_name) + def.signature + "\n--\n\n" + doc;
    slots[5].pfunc = doc.data();
    static PyType_Spec spec;
    spec = {qualname.c_str(), static_cast<int>(sizeof(Wrapper)), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    // Ties the type to this module, which is what makes the lookup in wrapper_init work.
    py::Obj type = py::Obj::steal(PyType_FromModuleAndSpec(m, &spec, nullptr));
    // Adds its own reference to the type; the local one is released as usual.
    py::check(PyModule_AddObjectRef(m, def.class_name, type.get()));
    return 0;
  } catch (...) {
    py::set_error_from_current_exception();
    return -1;
  }
}

// Subinterpreters are refused because the definition and the class tables are shared by the whole
// process.
PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)},
                              {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
                              {0, nullptr}};

}  // namespace

Connector* detail::connector_of(PyObject* self) {
  auto* w = reinterpret_cast<Wrapper*>(self);
  if (!w->impl) py::raise(PyExc_RuntimeError, "connector was not initialised");
  return w->impl;
}

// Keeps the address of def, not a copy, so def must outlive the module. The class is not built
// here but when the import runs module_exec.
PyObject* module_init(const ClassDef& def) {
  g_def = &def;
  g_moduledef.m_name = def.module_name;
  g_moduledef.m_doc = def.doc;
  // Zero means no per-module state; multi-phase initialisation does not accept a negative size.
  g_moduledef.m_size = 0;
  g_moduledef.m_slots = g_slots;
  return PyModuleDef_Init(&g_moduledef);
}

// Returns one slot per name, in the order of names; an optional argument that was not given stays
// null. With names {"tool_name", "arguments"}, the call ("t", arguments=d) yields {"t", d}, while
// ("t", tool_name="u") fails because slot 0 is already filled.
std::vector<py::Obj> bind_args(const py::Obj& args, const py::Obj& kwargs, std::initializer_list<const char*> names,
                               const char* func, size_t required) {
  std::vector<py::Obj> out(names.size());
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args.get()) : 0;
  if (static_cast<size_t>(nargs) > names.size()) {
    py::raise_type_error(std::string(func) + "() takes at most " + std::to_string(names.size()) +
                         " arguments (" + std::to_string(nargs) + " given)");
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = py::Obj::borrow(PyTuple_GET_ITEM(args.get(), i));
  if (kwargs && !kwargs.is_none()) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.get(), &pos, &k, &v)) {
      size_t idx = 0;
      bool found = false;
      for (const char* n : names) {
        // The type check comes first since the comparison needs a str; a key of another type ends
        // up as an unexpected keyword.
        if (PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, n) == 0) {
          found = true;
          break;
        }
        ++idx;
      }
      if (!found) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", func, k);
        py::raise_current();
      }
      // An explicit None is a non-null object, so it counts as given, both here and in the check
      // for required arguments.
      if (out[idx]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", func, k);
        py::raise_current();
      }
      out[idx] = py::Obj::borrow(v);
    }
  }
  size_t i = 0;
  for (const char* n : names) {
    // The required names are the first ones in the list, so optional names must come last.
    if (i < required && !out[i])
      py::raise_type_error(std::string(func) + "() missing required argument '" + n + "'");
    ++i;
  }
  return out;
}

}  // namespace core

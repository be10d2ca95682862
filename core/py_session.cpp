// The session object type: a static type, readied on first use.
#include "py_session.h"

namespace core {
namespace {

// Instances come from PyObject_New, which runs no C++ constructors, so both members are raw owning
// pointers: new_session fills them and session_dealloc releases them.
struct SessionObject {
  PyObject_HEAD
  std::shared_ptr<http::Session>* handle;  // shared with transfers still running on a worker
  PyObject* headers;                       // dict
};

PyTypeObject SessionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

SessionObject* as_session(PyObject* o) { return reinterpret_cast<SessionObject*>(o); }

void session_dealloc(PyObject* self) {
  SessionObject* s = as_session(self);
  delete s->handle;  // the last owner closes the connections
  Py_XDECREF(s->headers);
  Py_TYPE(self)->tp_free(self);
}

// The interpreter calls this through a C function pointer, so every C++ exception has to become a
// Python error here.
PyObject* session_close(PyObject* self, PyObject*) {
  try {
    close_session(py::Obj::borrow(self));
    Py_RETURN_NONE;
  } catch (...) {
    py::set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* get_headers(PyObject* self, void*) { return Py_NewRef(as_session(self)->headers); }

// A null value means the attribute is being deleted; refusing it along with non-dicts keeps the
// field a dict for session_headers.
int set_headers(PyObject* self, PyObject* value, void*) {
  if (!value || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "session headers must be a dict");
    return -1;
  }
  Py_SETREF(as_session(self)->headers, Py_NewRef(value));
  return 0;
}

PyMethodDef session_methods[] = {
    {"close", session_close, METH_NOARGS, "Closes the open connections; later requests open new ones."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef session_getset[] = {
    {"headers", get_headers, set_headers, "Headers sent with every request of the session.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The slots must be filled before PyType_Ready, which sets the flag tested here. With no tp_new,
// Python code cannot call the type to make a half-built session.
void ready_type() {
  if (SessionType.tp_flags & Py_TPFLAGS_READY) return;
  SessionType.tp_name = "halvarine_mcp_marketplace.Session";
  SessionType.tp_basicsize = sizeof(SessionObject);
  SessionType.tp_dealloc = session_dealloc;
  SessionType.tp_flags = Py_TPFLAGS_DEFAULT;
  SessionType.tp_doc = "HTTP session that keeps its connections open between requests.";
  SessionType.tp_methods = session_methods;
  SessionType.tp_getset = session_getset;
  py::check(PyType_Ready(&SessionType));
}

SessionObject* checked(const py::Obj& session) {
  ready_type();
  if (!session || !PyObject_TypeCheck(session.get(), &SessionType)) {
    const char* got = session ? session.type_name() : "NoneType";
    py::raise_type_error(std::string("expected an HTTP session, got ") + got);
  }
  return as_session(session.get());
}

}  // namespace

py::Obj new_session(const py::Obj& headers) {
  ready_type();
  py::Obj defaults = py::dict({{"User-Agent", py::str(http::kDefaultUserAgent)},
                               {"Accept-Encoding", py::str("gzip, deflate")},
                               {"Accept", py::str("*/*")},
                               {"Connection", py::str("keep-alive")}});
  // Keys match by exact spelling: "User-Agent" replaces the default, while "user-agent" is added
  // as a second entry.
  if (headers && !headers.is_none()) py::check(PyDict_Update(defaults.get(), headers.get()));
  // Everything that can throw runs before PyObject_New, which leaves the fields uninitialised;
  // after it only two releases remain, so session_dealloc never meets a garbage pointer.
  auto handle = std::make_unique<std::shared_ptr<http::Session>>(std::make_shared<http::Session>());
  auto* self = PyObject_New(SessionObject, &SessionType);
  if (!self) py::raise_current();
  self->handle = handle.release();
  self->headers = defaults.release();
  return py::Obj::steal(reinterpret_cast<PyObject*>(self));
}

// Returns a copy of the shared_ptr, so a transfer can outlive the Python object.
std::shared_ptr<http::Session> session_handle(const py::Obj& session) { return *checked(session)->handle; }

py::Obj session_headers(const py::Obj& session) { return py::Obj::borrow(checked(session)->headers); }

void close_session(const py::Obj& session) {
  // This copy keeps the Session alive if another thread drops the object while the GIL is
  // released. Being declared before nogil, it is destroyed after the GIL is back.
  std::shared_ptr<http::Session> s = session_handle(session);
  py::AllowThreads nogil;
  s->close();
}

}  // namespace core

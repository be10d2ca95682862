// The Python coroutine type that drives a core::Task under asyncio.
#include "coro.h"

namespace core {
namespace {

struct CoroObject {
  PyObject_HEAD
  std::coroutine_handle<detail::Promise<py::Obj>> top;  // owned; destroyed with the object
  std::coroutine_handle<> waiting;  // innermost C++ frame suspended on `pending`
  PyAwaiter* pending;               // lives in that frame
  PyObject* pending_iter;           // iterator of the Python awaitable being driven
  PyObject* owner;
  PyObject* name;
  bool started;
  bool finished;
  bool running;
};

// The coroutine being resumed right now (the GIL makes this safe); the
// awaiter registers itself here when a C++ frame awaits a Python object.
CoroObject* g_current = nullptr;

PyTypeObject CoroType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void destroy_frame(CoroObject* self) {
  if (self->top) {
    auto h = self->top;
    self->top = {};
    h.destroy();  // runs the destructors of everything the frames hold
  }
  self->waiting = {};
  self->pending = nullptr;
  Py_CLEAR(self->pending_iter);
}

// Obtains the iterator that drives a Python awaitable (what `await x` uses).
PyObject* awaitable_iter(PyObject* o) {
  if (PyCoro_CheckExact(o)) return Py_NewRef(o);
  PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
  if (am && am->am_await) {
    PyObject* it = am->am_await(o);
    if (it && (PyCoro_CheckExact(it) || !PyIter_Check(it))) {
      PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
      Py_DECREF(it);
      return nullptr;
    }
    return it;
  }
  if (PyGen_CheckExact(o)) return Py_NewRef(o);  // generator-based coroutine
  PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
  return nullptr;
}

// Resumes C++ code until it either finishes or suspends on a Python
// awaitable; then drives that awaitable once. Returns like am_send.
PySendResult step(CoroObject* self, std::coroutine_handle<> resume_at, PyObject** result);

// The pending Python awaitable has ended (PYGEN_RETURN with its value, or
// PYGEN_ERROR with the error set): hands the outcome to the awaiting frame and
// returns that frame, to be resumed.
std::coroutine_handle<> settle(CoroObject* self, PySendResult st, PyObject* value) {
  PyAwaiter* aw = self->pending;
  auto at = self->waiting;
  Py_CLEAR(self->pending_iter);
  self->pending = nullptr;
  self->waiting = {};
  if (st == PYGEN_RETURN)
    aw->result = py::Obj::steal_or_null(value);
  else
    aw->error.emplace(py::Error::fetch());
  return at;
}

// Feeds one outcome of the pending Python iterator to the C++ frames.
PySendResult deliver(CoroObject* self, PySendResult st, PyObject* value, PyObject** result) {
  if (st == PYGEN_NEXT) {
    *result = value;  // a future (or None) travels up to the asyncio Task
    return PYGEN_NEXT;
  }
  return step(self, settle(self, st, value), result);
}

PySendResult step(CoroObject* self, std::coroutine_handle<> resume_at, PyObject** result) {
  for (;;) {
    CoroObject* saved = g_current;
    g_current = self;
    self->running = true;
    resume_at.resume();
    self->running = false;
    g_current = saved;

    if (self->pending) {
      // A frame awaits a Python object: start driving it.
      if (!self->pending_iter) {
        self->pending_iter = awaitable_iter(self->pending->awaitable.get());
        if (!self->pending_iter) {
          resume_at = settle(self, PYGEN_ERROR, nullptr);
          continue;
        }
      }
      PyObject* v = nullptr;
      PySendResult st = PyIter_Send(self->pending_iter, Py_None, &v);
      if (st == PYGEN_NEXT) {
        *result = v;
        return PYGEN_NEXT;
      }
      resume_at = settle(self, st, v);
      continue;
    }

    // No Python awaitable pending: the top frame has finished.
    self->finished = true;
    auto& p = self->top.promise();
    PySendResult out;
    if (p.error) {
      try {
        std::rethrow_exception(p.error);
      } catch (...) {
        py::set_error_from_current_exception();
      }
      *result = nullptr;
      out = PYGEN_ERROR;
    } else {
      // A frame that returned no object (a notification's empty reply) gives None.
      *result = (p.value && *p.value) ? p.value->new_ref() : Py_NewRef(Py_None);
      out = PYGEN_RETURN;
    }
    destroy_frame(self);
    return out;
  }
}

PySendResult coro_am_send(PyObject* o, PyObject* arg, PyObject** result) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    *result = nullptr;
    return PYGEN_ERROR;
  }
  if (self->finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    *result = nullptr;
    return PYGEN_ERROR;
  }
  if (!self->started) {
    if (arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      *result = nullptr;
      return PYGEN_ERROR;
    }
    self->started = true;
    return step(self, self->top, result);
  }
  if (!self->pending_iter) {  // cannot happen: a started, unfinished coroutine waits on something
    PyErr_SetString(PyExc_SystemError, "coroutine is not waiting on anything");
    *result = nullptr;
    return PYGEN_ERROR;
  }
  PyObject* v = nullptr;
  PySendResult st = PyIter_Send(self->pending_iter, arg, &v);
  return deliver(self, st, v, result);
}

PyObject* return_as_stop_iteration(PySendResult st, PyObject* r) {
  if (st == PYGEN_NEXT || st == PYGEN_ERROR) return r;
  if (r == Py_None) {
    Py_DECREF(r);
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, r);
  Py_DECREF(r);
  if (exc) {
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

PyObject* coro_send(PyObject* o, PyObject* arg) {
  PyObject* r = nullptr;
  PySendResult st = coro_am_send(o, arg, &r);
  return return_as_stop_iteration(st, r);
}

PyObject* coro_iternext(PyObject* o) {
  PyObject* r = nullptr;
  PySendResult st = coro_am_send(o, Py_None, &r);
  if (st == PYGEN_RETURN) {
    if (r != Py_None) return return_as_stop_iteration(st, r);
    Py_DECREF(r);
    return nullptr;  // plain exhaustion: StopIteration(None)
  }
  return r;
}

PyObject* coro_throw(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* exc = nullptr;
  if (PyExceptionInstance_Check(typ)) {
    exc = Py_NewRef(typ);
  } else if (PyExceptionClass_Check(typ)) {
    exc = (nargs >= 2 && args[1] != Py_None) ? PyObject_CallOneArg(typ, args[1]) : PyObject_CallNoArgs(typ);
    if (!exc) return nullptr;
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    return nullptr;
  }
  if (self->running) {
    Py_DECREF(exc);
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
  }
  if (!self->started || self->finished || !self->pending_iter) {
    // Nothing is suspended inside: the exception ends the coroutine here.
    self->started = true;
    self->finished = true;
    destroy_frame(self);
    PyErr_SetRaisedException(exc);
    return nullptr;
  }
  // Throw into the Python awaitable we are driving, then feed its outcome on.
  PyObject* r = nullptr;
  PySendResult st;
  PyObject* meth = nullptr;
  if (PyObject_GetOptionalAttrString(self->pending_iter, "throw", &meth) < 0) {
    Py_DECREF(exc);
    return nullptr;
  }
  if (meth) {
    r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    Py_DECREF(exc);
    if (r) {
      st = PYGEN_NEXT;
    } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
      PyObject* stop = PyErr_GetRaisedException();
      r = PyObject_GetAttrString(stop, "value");
      Py_DECREF(stop);
      st = r ? PYGEN_RETURN : PYGEN_ERROR;
    } else {
      st = PYGEN_ERROR;
    }
  } else {
    PyErr_SetRaisedException(exc);
    st = PYGEN_ERROR;
  }
  PyObject* out = nullptr;
  st = deliver(self, st, r, &out);
  return return_as_stop_iteration(st, out);
}

PyObject* coro_close(PyObject* o, PyObject*) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
  }
  if (self->pending_iter) {
    PyObject* meth = nullptr;
    if (PyObject_GetOptionalAttrString(self->pending_iter, "close", &meth) > 0) {
      PyObject* r = PyObject_CallNoArgs(meth);
      Py_DECREF(meth);
      if (!r) PyErr_WriteUnraisable(o);
      Py_XDECREF(r);
    } else {
      PyErr_Clear();
    }
  }
  self->started = true;
  self->finished = true;
  destroy_frame(self);
  Py_RETURN_NONE;
}

PyObject* coro_await(PyObject* o) { return Py_NewRef(o); }

void coro_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  destroy_frame(self);
  Py_CLEAR(self->owner);
  Py_CLEAR(self->name);
  Py_TYPE(o)->tp_free(o);
}

PyObject* coro_repr(PyObject* o) {
  auto* self = reinterpret_cast<CoroObject*>(o);
  return PyUnicode_FromFormat("<coroutine %U at %p>", self->name, o);
}

PyObject* coro_get_name(PyObject* o, void*) {
  return Py_NewRef(reinterpret_cast<CoroObject*>(o)->name);
}

PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "Sends a value into the coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "Raises an exception inside the coroutine."},
    {"close", coro_close, METH_NOARGS, "Closes the coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {{"__name__", coro_get_name, nullptr, nullptr, nullptr},
                             {"__qualname__", coro_get_name, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

Task<py::Obj> void_to_none(Task<void> t) {
  co_await t;
  co_return py::none();
}

}  // namespace

void PyAwaiter::await_suspend(std::coroutine_handle<> h) {
  // Always inside step(): g_current is the coroutine object being resumed.
  g_current->pending = this;
  g_current->waiting = h;
}

PyAwaiter sleep(double seconds) {
  static const py::Obj& fn = *new py::Obj(py::import("asyncio").attr("sleep"));
  return await(fn.call({py::real(seconds)}));
}

void init_coroutine_type() {
  if (CoroType.tp_flags & Py_TPFLAGS_READY) return;
  CoroType.tp_name = "halvarine_mcp_marketplace.coroutine";
  CoroType.tp_basicsize = sizeof(CoroObject);
  CoroType.tp_dealloc = coro_dealloc;
  CoroType.tp_repr = coro_repr;
  CoroType.tp_as_async = &coro_async;
  CoroType.tp_flags = Py_TPFLAGS_DEFAULT;
  CoroType.tp_doc = "Native coroutine of a connector operation.";
  CoroType.tp_iter = PyObject_SelfIter;
  CoroType.tp_iternext = coro_iternext;
  CoroType.tp_methods = coro_methods;
  CoroType.tp_getset = coro_getset;
  py::check(PyType_Ready(&CoroType));
  // Register with collections.abc.Coroutine so asyncio.iscoroutine() is fast.
  py::import("collections.abc").attr("Coroutine").call_method("register", {py::Obj::borrow(reinterpret_cast<PyObject*>(&CoroType))});
}

py::Obj make_coroutine(Task<py::Obj> task, py::Obj owner, const char* name) {
  auto* self = PyObject_New(CoroObject, &CoroType);
  if (!self) py::raise_current();
  self->top = task.release();
  self->waiting = {};
  self->pending = nullptr;
  self->pending_iter = nullptr;
  self->owner = owner.release();
  self->name = PyUnicode_FromString(name);
  self->started = self->finished = self->running = false;
  py::Obj out = py::Obj::steal(reinterpret_cast<PyObject*>(self));
  if (!self->name) py::raise_current();
  return out;
}

py::Obj make_coroutine(Task<void> task, py::Obj owner, const char* name) {
  return make_coroutine(void_to_none(std::move(task)), std::move(owner), name);
}

}  // namespace core

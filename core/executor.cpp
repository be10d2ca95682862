// The executor helper: `work` travels to the worker thread inside a capsule
// bound to a built-in function, which the executor calls like any callable.
#include "executor.h"

#include <memory>

namespace core {
namespace {

constexpr const char* kWorkCapsule = "halvarine_mcp_marketplace.executor.work";

void free_work(PyObject* capsule) {
  delete static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kWorkCapsule));
}

// Runs on the worker thread, with the GIL held.
PyObject* call_work(PyObject* capsule, PyObject*) {
  try {
    auto* work = static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kWorkCapsule));
    if (!work) py::raise_current();
    (*work)();
    Py_RETURN_NONE;
  } catch (...) {
    py::set_error_from_current_exception();
    return nullptr;
  }
}

PyMethodDef call_work_def = {"blocking_work", call_work, METH_NOARGS, nullptr};

py::Obj work_callable(std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  py::Obj capsule = py::Obj::steal(PyCapsule_New(owned.get(), kWorkCapsule, free_work));
  owned.release();
  return py::Obj::steal(PyCFunction_New(&call_work_def, capsule.get()));
}

}  // namespace

py::Obj running_loop() {
  static const py::Obj& fn = *new py::Obj(py::import("asyncio").attr("get_running_loop"));
  return fn.call();
}

bool call_soon(std::function<void()> work) {
  py::Obj loop;
  try {
    loop = running_loop();
  } catch (const py::Error& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    return false;
  }
  loop.call_method("call_soon", {work_callable(std::move(work))});
  return true;
}

Task<void> run_in_executor(std::function<void()> work) {
  py::Obj fn = work_callable(std::move(work));
  py::Obj fut = running_loop().call_method("run_in_executor", {py::none(), fn});
  co_await await(fut);
}

}  // namespace core

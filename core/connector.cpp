// Helpers that connectors reach through their Connector base.
#include <cmath>

#include "connector.h"

namespace core {

double Connector::module_seconds(const char* name, double fallback) const {
  std::optional<py::Obj> v = module_.attr_opt(name);
  if (!v || v->is_bool() || !(PyLong_Check(v->get()) || PyFloat_Check(v->get()))) return fallback;
  double d = PyFloat_AsDouble(v->get());
  if (d == -1.0 && PyErr_Occurred()) {  // an int too large for a double
    PyErr_Clear();
    return fallback;
  }
  return std::isfinite(d) && d > 0 ? d : fallback;
}

}  // namespace core

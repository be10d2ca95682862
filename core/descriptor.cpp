// Builders for tool descriptors and property schemas.
#include "descriptor.h"

namespace core {

py::Obj prop(const char* type, py::Obj default_value, const char* description) {
  py::Obj p = py::dict({{"type", py::str(type)}});
  // This tests for a null handle, not Python truth, so a default of py::none() is an object and
  // still gets its "default" key.
  if (default_value) p.set("default", default_value);
  if (description) p.set("description", py::str(description));
  return p;
}

py::Obj descriptor(const char* name, const char* description, Properties properties,
                   std::initializer_list<const char*> required) {
  py::Obj schema = py::dict({{"type", py::str("object")}, {"properties", py::dict(properties)}});
  // Names go in as given, in the caller's order, and nothing here compares them with the keys of
  // `properties`, so the caller must keep the two in step.
  if (required.size()) {
    py::Obj names = py::list();
    for (const char* r : required) names.append(py::str(r));
    schema.set("required", names);
  }
  return py::dict({{"name", py::str(name)}, {"description", py::str(description)}, {"inputSchema", schema}});
}

}  // namespace core

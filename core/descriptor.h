// The one form of tool descriptors that tools/list answers with:
//   {"name", "description", "inputSchema": {"type": "object", "properties",
//    "required" (only when a tool has required arguments)}}
// and of property schemas: {"type", "default" (optional), "description" (optional)}.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "py.h"

namespace core {

using Properties = std::initializer_list<std::pair<std::string_view, py::Obj>>;

// One property schema; `default_value` and `description` are left out when null.
py::Obj prop(const char* type, py::Obj default_value = {}, const char* description = nullptr);

py::Obj descriptor(const char* name, const char* description, Properties properties,
                   std::initializer_list<const char*> required = {});

}  // namespace core

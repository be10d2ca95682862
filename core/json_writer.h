// JSON text written in C++: byte for byte what the interpreter's
// json.dumps(value) writes with its default settings (one line, ASCII only
// with \u escapes, ", " and ": " separators, members in insertion order,
// float repr, NaN/Infinity, non-string keys as json turns them into text),
// written in C++ without building Python chunk lists; also the indented
// form of json.dumps(value, indent=N) that tool results carry.
//
// It knows exact dicts, lists and tuples, str, int, float, bool and None.
// Anything else (a subclass of dict or list, an object json cannot encode,
// nesting deeper than it walks) makes it give up, and the caller hands the
// whole value to the interpreter, so the output never differs from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py.h"

namespace core::json {

struct Written {
  // json.dumps(value), in a buffer that the next call of dumps() or
  // dumps_indented() on this thread reuses: copy it before writing again.
  std::string_view text;
  // Where the values of members named like a credential stand in `text`
  // (offsets of their first and one-past-last characters), in the order
  // they end.
  std::vector<std::pair<size_t, size_t>> secrets;
};

// json.dumps(value), or nullopt when the value holds something the writer
// leaves to the interpreter.
std::optional<Written> dumps(const py::Obj& value);

// json.dumps(value, indent=indent) (indent > 0), or nullopt as for dumps().
std::optional<std::string> dumps_indented(const py::Obj& value, int indent);

// json.dumps(py::masked(value)) for the value `w` was written from: its text
// with each credential member's value replaced by the mask.
std::string masked_text(const Written& w);

}  // namespace core::json

// What every tool method does with its argument object and its result:
// reading members strictly or with a default, putting a value into a request
// path, and building the one-item content list that most tools return.
//
//   py::Obj owner = core::required(args, "owner");      // KeyError('owner') when absent
//   py::Obj state = core::optional(args, "state", py::str("open"));
//   if (py::Obj labels = core::when_true(args, "labels")) body.set("labels", labels);
//   std::string ep = "repos/" + core::segment(owner) + "/" + core::segment(repo);
//   co_return core::json_content(result);
#pragma once

#include <string>
#include <string_view>

#include "py.h"

namespace core {

// The member's value; an absent member raises KeyError naming it, which the
// dispatcher reports as "Tool execution failed: 'name'". A present null is
// returned as None.
py::Obj required(const py::Obj& args, std::string_view key);
// The member's value when present (null included), else `fallback` (None
// when not given).
py::Obj optional(const py::Obj& args, std::string_view key, py::Obj fallback = {});
// The member's value when present and true (not None, False, 0, "", [] or
// {}), else a null Obj: for members that are sent only when given.
py::Obj when_true(const py::Obj& args, std::string_view key);

// The text form of a value: a str unchanged, anything else str(value)
// (an int in decimal, None as "None"). A null Obj reads as "None".
py::Obj text_form(const py::Obj& v);
// A value as one path segment: its text form, UTF-8, percent-encoded with
// the unreserved rule (http::SegmentRule::Unreserved).
std::string segment(const py::Obj& v);
// A value as a path of several segments: '/' kept, each segment encoded.
std::string segments(const py::Obj& v);

// [{"type": type, "text": text}]: one content item of the given type.
py::Obj content_item(const char* type, const py::Obj& text);
// [{"type": "text", "text": text}]
py::Obj text_content(const py::Obj& text);
py::Obj text_content(std::string_view utf8);
// [{"type": "text", "text": json.dumps(value, indent=2)}]
py::Obj json_content(const py::Obj& value);

}  // namespace core

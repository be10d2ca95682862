// Argument reading, path segments and content lists for tool methods.
#include "tool_args.h"

#include "http.h"

namespace core {

py::Obj required(const py::Obj& args, std::string_view key) { return args.item(key); }

// A null Obj from get means absent, so {"state": None} yields None even with a fallback of "open".
py::Obj optional(const py::Obj& args, std::string_view key, py::Obj fallback) {
  py::Obj v = args.get(key);
  if (v) return v;
  return fallback ? fallback : py::none();
}

// Absent and false values both end as a null Obj, so a caller that must send 0 or False needs
// optional instead.
py::Obj when_true(const py::Obj& args, std::string_view key) {
  py::Obj v = args.get(key);
  return v && v.truthy() ? v : py::Obj();
}

// The null test comes first because handle_request passes a missing method straight in.
py::Obj text_form(const py::Obj& v) {
  if (!v) return py::str("None");
  return v.is_str() ? v : v.str_obj();
}

// A slash inside the value is encoded too: "a/b" gives "a%2Fb", which stays one segment.
std::string segment(const py::Obj& v) {
  return http::encode_path_segment(text_form(v).str_utf8(), http::SegmentRule::Unreserved);
}

std::string segments(const py::Obj& v) { return http::encode_path(text_form(v).str_utf8()); }

py::Obj content_item(const char* type, const py::Obj& text) {
  return py::list({py::dict({{"type", py::str(type)}, {"text", text}})});
}

py::Obj text_content(const py::Obj& text) { return content_item("text", text); }

py::Obj text_content(std::string_view utf8) { return text_content(py::str(utf8)); }

py::Obj json_content(const py::Obj& value) { return text_content(py::str(py::json_dumps_indent(value))); }

}  // namespace core

// Rows of a read statement as Python values: one dict per row, column names
// in column order, each value of the Python type that stands for its column
// type (int, float, Decimal, str, bool, date/datetime/time/timedelta, UUID,
// bytes, ip addresses, lists for arrays, None for NULL). A value whose text
// cannot be read as its type (a date before year 1, say) stays a str, so a
// row never fails once the server has answered.
#pragma once

#include <optional>
#include <string_view>

#include "pg_pool.h"
#include "py.h"

namespace tables {

struct TextStyles {
  bool iso_dates = true;
  bool postgres_intervals = true;
};

// The list of row dicts for a read outcome. Needs the GIL.
py::Obj rows_to_python(const Outcome& outcome);

// One value, from the server's text form for a column of type `type`.
py::Obj value_to_python(Oid type, std::string_view text, const TextStyles& styles);

}  // namespace tables

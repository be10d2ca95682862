// Rows of a read statement as Python values: one dict per row, column names
// in column order, each value of the Python type that stands for its column
// type (int, float, Decimal, str, bool, date/datetime/time/timedelta, UUID,
// bytes, ip addresses, lists for arrays, None for NULL). A value whose text
// cannot be read as its type (a date before year 1, say) stays a str, so a
// row never fails once the server has answered.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_map>

#include "pg_pool.h"
#include "py.h"

namespace tables {

struct TextStyles {
  bool iso_dates = true;
  bool postgres_intervals = true;
  // Array types found in the catalog, for arrays the reader has no entry for.
  const std::unordered_map<Oid, ArrayType>* arrays = nullptr;
};

// Whether the reader knows `type` by itself; other types may be arrays and
// are looked up in the catalog. Plain C++: safe without the GIL.
bool has_reader(Oid type);

// The list of row dicts for a read outcome. Needs the GIL.
py::Obj rows_to_python(const Outcome& outcome);

// One value, from the server's text form for a column of type `type`.
py::Obj value_to_python(Oid type, std::string_view text, const TextStyles& styles);

}  // namespace tables

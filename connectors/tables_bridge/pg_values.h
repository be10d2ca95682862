// Rows of a read statement as Python values: one dict per row, column names
// in column order, each value of the Python type that stands for its column
// type (int, float, Decimal, str, bool, date/datetime/time/timedelta, UUID,
// bytes, ip addresses, lists for arrays, None for NULL). A value whose text
// cannot be read as its type (a date before year 1, say) stays a str, so a
// row never fails once the server has answered.
#pragma once

#include "pg_pool.h"
#include "py.h"

namespace tables {

// Whether the reader knows `type` by itself; other types may be arrays and
// are looked up in the catalog. Plain C++: safe without the GIL.
bool has_reader(Oid type);

// `prefix` followed by the repr of the list of row dicts of a read outcome.
// Where the repr of a value is known without building the value (numbers,
// text, booleans, dates, time stamps, ...) it is written straight from the
// server's text form; other values are built and asked for their repr.
// Needs the GIL.
py::Obj listing_text(const Outcome& outcome, std::string_view prefix);

}  // namespace tables

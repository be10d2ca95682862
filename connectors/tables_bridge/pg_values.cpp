// PostgreSQL text forms read into Python values, column type by column type
// (pg_values.h).
#include "pg_values.h"

// clang-format off
#include <datetime.h>
// clang-format on
#include <locale.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tables {
namespace {

// Type identifiers of the built-in types (fixed by the server's catalog).
enum : Oid {
  kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
  kOid = 26, kXid = 28, kCid = 29, kJson = 114, kXml = 142, kCidr = 650, kFloat4 = 700, kFloat8 = 701,
  kMoney = 790, kInet = 869, kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTime = 1083,
  kTimestamp = 1114, kTimestampTz = 1184, kInterval = 1186, kTimeTz = 1266, kNumeric = 1700,
  kVoid = 2278, kUuid = 2950, kJsonb = 3802, kJsonpath = 4072, kXid8 = 5069,
};

// Array type -> element type, for the arrays whose elements we read.
const std::unordered_map<Oid, Oid>& array_elements() {
  static const std::unordered_map<Oid, Oid> m = {
      {1000, kBool},      {1001, kBytea},   {1002, kChar},        {1003, kName},      {1016, kInt8},
      {1005, kInt2},      {1007, kInt4},    {1009, kText},        {1028, kOid},       {1011, kXid},
      {1012, kCid},       {199, kJson},     {143, kXml},          {1021, kFloat4},    {1022, kFloat8},
      {791, kMoney},      {1014, kBpchar},  {1015, kVarchar},     {1182, kDate},      {1183, kTime},
      {1115, kTimestamp}, {1185, kTimestampTz}, {1187, kInterval}, {1270, kTimeTz},   {1231, kNumeric},
      {2951, kUuid},      {3807, kJsonb},   {1041, kInet},        {651, kCidr},       {4073, kJsonpath},
      {271, kXid8},       {1040, 829},      {775, 774},           {1561, 1560},       {1563, 1562},
      {1017, 600},
  };
  return m;
}

// A text that is not the form we expect: the value stays a str.
struct Unreadable {};

// How the session wrote its values (see Outcome).
struct TextStyles {
  bool iso_dates = true;
  bool postgres_intervals = true;
  // Array types found in the catalog, for arrays the reader has no entry for.
  const std::unordered_map<Oid, ArrayType>* arrays = nullptr;
};

// The interpreter's objects we build values with, looked up once.
struct PyTypes {
  py::Obj decimal, uuid, ip_address, ip_interface, ip_network;
};
const PyTypes& types() {
  static const PyTypes* t = [] {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) py::raise_current();
    auto* p = new PyTypes;
    p->decimal = py::import("decimal").attr("Decimal");
    p->uuid = py::import("uuid").attr("UUID");
    py::Obj ip = py::import("ipaddress");
    p->ip_address = ip.attr("ip_address");
    p->ip_interface = ip.attr("ip_interface");
    p->ip_network = ip.attr("ip_network");
    return p;
  }();
  return *t;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

py::Obj integer_value(std::string_view s) {
  std::string z(s);
  char* end = nullptr;
  PyObject* v = PyLong_FromString(z.c_str(), &end, 10);
  if (!v) {
    PyErr_Clear();
    throw Unreadable{};
  }
  return py::Obj::steal(v);
}

py::Obj real_value(std::string_view s, bool single) {
  std::string z(s);
  char* end = nullptr;
  double d = single ? static_cast<double>(strtof_l(z.c_str(), &end, c_locale())) : strtod_l(z.c_str(), &end, c_locale());
  if (z.empty() || end != z.c_str() + z.size()) throw Unreadable{};
  return py::real(d);
}

py::Obj bytea_value(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw Unreadable{};
  };
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    if ((s.size() - 2) % 2) throw Unreadable{};
    out.reserve((s.size() - 2) / 2);
    for (size_t i = 2; i < s.size(); i += 2) out.push_back(static_cast<char>(hex(s[i]) * 16 + hex(s[i + 1])));
  } else {
    // The older escape form: \\ for a backslash, \ooo for other bytes.
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\') {
        out.push_back(s[i]);
      } else if (i + 1 < s.size() && s[i + 1] == '\\') {
        out.push_back('\\');
        ++i;
      } else if (i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
                 s[i + 3] >= '0' && s[i + 3] <= '7') {
        out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
        i += 3;
      } else {
        throw Unreadable{};
      }
    }
  }
  return py::bytes(out);
}

// A small cursor over a text with strict digit readers.
struct Scan {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  void expect(char c) {
    if (peek() != c) throw Unreadable{};
    ++i;
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly n digits.
  int digits(size_t n) {
    if (i + n > s.size()) throw Unreadable{};
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') throw Unreadable{};
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  // One or more digits.
  int64_t number() {
    size_t start = i;
    int64_t v = 0;
    while (!done() && s[i] >= '0' && s[i] <= '9') {
      if (v > (INT64_MAX - 9) / 10) throw Unreadable{};
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) throw Unreadable{};
    return v;
  }
  // ".ffffff" (1 to 6 digits) as microseconds, 0 when absent.
  int micros() {
    if (!take('.')) return 0;
    size_t start = i;
    int v = 0;
    while (!done() && s[i] >= '0' && s[i] <= '9') {
      if (i - start >= 6) throw Unreadable{};
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    size_t n = i - start;
    if (n == 0) throw Unreadable{};
    for (; n < 6; ++n) v *= 10;
    return v;
  }
};

struct Ymd {
  int y, m, d;
};
struct Hms {
  int h, m, s, us;
};

Ymd read_date(Scan& sc) {
  // Four-digit years only: others (five digits, BC) are outside what the
  // interpreter's date can hold.
  Ymd v{};
  v.y = sc.digits(4);
  sc.expect('-');
  v.m = sc.digits(2);
  sc.expect('-');
  v.d = sc.digits(2);
  return v;
}

Hms read_time(Scan& sc) {
  Hms v{};
  v.h = sc.digits(2);
  sc.expect(':');
  v.m = sc.digits(2);
  sc.expect(':');
  v.s = sc.digits(2);
  v.us = sc.micros();
  return v;
}

// "+HH", "+HH:MM" or "+HH:MM:SS" as seconds east of UTC.
int read_offset(Scan& sc) {
  int sign = sc.take('+') ? 1 : (sc.take('-') ? -1 : 0);
  if (!sign) throw Unreadable{};
  int secs = sc.digits(2) * 3600;
  if (sc.take(':')) {
    secs += sc.digits(2) * 60;
    if (sc.take(':')) secs += sc.digits(2);
  }
  return sign * secs;
}

py::Obj checked(PyObject* v) {
  if (!v) {
    PyErr_Clear();
    throw Unreadable{};
  }
  return py::Obj::steal(v);
}

py::Obj utc() { return py::Obj::borrow(PyDateTime_TimeZone_UTC); }

py::Obj naive_datetime(const Ymd& d, const Hms& t) {
  return checked(PyDateTime_FromDateAndTime(d.y, d.m, d.d, t.h, t.m, t.s, t.us));
}

py::Obj utc_datetime(const Ymd& d, const Hms& t) {
  return checked(PyDateTimeAPI->DateTime_FromDateAndTime(d.y, d.m, d.d, t.h, t.m, t.s, t.us, utc().get(),
                                                         PyDateTimeAPI->DateTimeType));
}

py::Obj date_value(std::string_view s) {
  if (s == "infinity") return checked(PyDate_FromDate(9999, 12, 31));
  if (s == "-infinity") return checked(PyDate_FromDate(1, 1, 1));
  Scan sc{s};
  Ymd d = read_date(sc);
  if (!sc.done()) throw Unreadable{};
  return checked(PyDate_FromDate(d.y, d.m, d.d));
}

py::Obj timestamp_value(std::string_view s, bool with_zone) {
  if (s == "infinity" || s == "-infinity") {
    bool pos = s[0] != '-';
    Ymd d = pos ? Ymd{9999, 12, 31} : Ymd{1, 1, 1};
    Hms t = pos ? Hms{23, 59, 59, 999999} : Hms{0, 0, 0, 0};
    return with_zone ? utc_datetime(d, t) : naive_datetime(d, t);
  }
  Scan sc{s};
  Ymd d = read_date(sc);
  sc.expect(' ');
  Hms t = read_time(sc);
  if (!with_zone) {
    if (!sc.done()) throw Unreadable{};
    return naive_datetime(d, t);
  }
  int offset = read_offset(sc);
  if (!sc.done()) throw Unreadable{};
  // The wall-clock time at `offset`, moved to UTC.
  py::Obj local = utc_datetime(d, t);
  if (offset == 0) return local;
  py::Obj shift = checked(PyDelta_FromDSU(0, offset, 0));
  return checked(PyNumber_Subtract(local.get(), shift.get()));
}

py::Obj time_value(std::string_view s, bool with_zone) {
  Scan sc{s};
  Hms t = read_time(sc);
  if (!with_zone) {
    if (!sc.done()) throw Unreadable{};
    return checked(PyTime_FromTime(t.h, t.m, t.s, t.us));
  }
  int offset = read_offset(sc);
  if (!sc.done()) throw Unreadable{};
  // Whole minutes east of UTC, as the zone of a time value is kept.
  py::Obj delta = checked(PyDelta_FromDSU(0, (offset / 60) * 60, 0));
  py::Obj zone = checked(PyTimeZone_FromOffset(delta.get()));
  return checked(PyDateTimeAPI->Time_FromTime(t.h, t.m, t.s, t.us, zone.get(), PyDateTimeAPI->TimeType));
}

// The "postgres" interval style: "1 year 2 mons -3 days +04:05:06.5",
// "00:00:00", "-1 days". A month counts as 30 days.
py::Obj interval_value(std::string_view s) {
  __int128 months = 0, days = 0, micros = 0;
  Scan sc{s};
  bool any = false;
  while (!sc.done()) {
    if (any) sc.expect(' ');
    any = true;
    int sign = 1;
    if (sc.take('-'))
      sign = -1;
    else
      sc.take('+');
    size_t mark = sc.i;
    int64_t n = sc.number();
    if (sc.peek() == ':') {
      sc.i = mark;
      int64_t h = sc.number();
      sc.expect(':');
      int m = sc.digits(2);
      sc.expect(':');
      int sec = sc.digits(2);
      int us = sc.micros();
      micros += sign * ((static_cast<__int128>(h) * 3600 + m * 60 + sec) * 1000000 + us);
      continue;
    }
    sc.expect(' ');
    size_t start = sc.i;
    while (!sc.done() && sc.peek() != ' ') ++sc.i;
    std::string_view unit = s.substr(start, sc.i - start);
    if (unit == "year" || unit == "years")
      months += static_cast<__int128>(sign) * n * 12;
    else if (unit == "mon" || unit == "mons")
      months += static_cast<__int128>(sign) * n;
    else if (unit == "day" || unit == "days")
      days += static_cast<__int128>(sign) * n;
    else
      throw Unreadable{};
  }
  if (!any) throw Unreadable{};
  constexpr int64_t kDayUs = 86400LL * 1000000;
  __int128 total = (days + months * 30) * kDayUs + micros;
  __int128 d = total / kDayUs, rem = total % kDayUs;
  if (rem < 0) {
    rem += kDayUs;
    d -= 1;
  }
  if (d > 999999999 || d < -999999999) throw Unreadable{};
  return checked(PyDelta_FromDSU(static_cast<int>(d), static_cast<int>(rem / 1000000), static_cast<int>(rem % 1000000)));
}

py::Obj call_checked(const py::Obj& fn, std::string_view s) {
  try {
    return fn.call({py::str_lossy(s)});
  } catch (const py::Error& e) {
    if (!e.is_ordinary()) throw;
    throw Unreadable{};
  }
}

py::Obj decode(Oid type, std::string_view s, const TextStyles& st);

py::Obj decode_or_text(Oid type, std::string_view s, const TextStyles& st) {
  try {
    return decode(type, s, st);
  } catch (const Unreadable&) {
    return py::str_lossy(s);
  }
}

// Array text: optional "[l:u]..=" bounds, then nested braces; elements are
// bare or double-quoted with backslash escapes; a bare NULL is a null.
struct ArrayReader {
  std::string_view s;
  Oid elem;
  char delim;
  const TextStyles& st;
  size_t i = 0;

  py::Obj read() {
    if (i < s.size() && s[i] == '[') {
      size_t eq = s.find('=');
      if (eq == std::string_view::npos) throw Unreadable{};
      i = eq + 1;
    }
    py::Obj v = level();
    if (i != s.size()) throw Unreadable{};
    return v;
  }

  py::Obj level() {
    if (i >= s.size() || s[i] != '{') throw Unreadable{};
    ++i;
    py::Obj out = py::list();
    if (i < s.size() && s[i] == '}') {
      ++i;
      return out;
    }
    while (true) {
      if (i >= s.size()) throw Unreadable{};
      if (s[i] == '{') {
        out.append(level());
      } else if (s[i] == '"') {
        ++i;
        std::string text;
        while (true) {
          if (i >= s.size()) throw Unreadable{};
          char c = s[i++];
          if (c == '"') break;
          if (c == '\\') {
            if (i >= s.size()) throw Unreadable{};
            c = s[i++];
          }
          text.push_back(c);
        }
        out.append(decode_or_text(elem, text, st));
      } else {
        std::string text;
        while (i < s.size() && s[i] != delim && s[i] != '}') {
          char c = s[i++];
          if (c == '\\') {
            if (i >= s.size()) throw Unreadable{};
            c = s[i++];
          }
          text.push_back(c);
        }
        if (text.size() == 4 && (text[0] | 32) == 'n' && (text[1] | 32) == 'u' && (text[2] | 32) == 'l' &&
            (text[3] | 32) == 'l')
          out.append(py::none());
        else
          out.append(decode_or_text(elem, text, st));
      }
      if (i >= s.size()) throw Unreadable{};
      if (s[i] == delim) {
        ++i;
        continue;
      }
      if (s[i] == '}') {
        ++i;
        return out;
      }
      throw Unreadable{};
    }
  }
};

py::Obj decode(Oid type, std::string_view s, const TextStyles& st) {
  switch (type) {
    case kBool:
      if (s == "t") return py::boolean(true);
      if (s == "f") return py::boolean(false);
      throw Unreadable{};
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
    case kXid:
    case kCid:
    case kXid8:
      return integer_value(s);
    case kFloat4:
      return real_value(s, true);
    case kFloat8:
      return real_value(s, false);
    case kNumeric:
      return call_checked(types().decimal, s);
    case kBytea:
      return bytea_value(s);
    case kDate:
      if (!st.iso_dates) throw Unreadable{};
      return date_value(s);
    case kTimestamp:
    case kTimestampTz:
      if (!st.iso_dates) throw Unreadable{};
      return timestamp_value(s, type == kTimestampTz);
    case kTime:
    case kTimeTz:
      return time_value(s, type == kTimeTz);
    case kInterval:
      if (!st.postgres_intervals) throw Unreadable{};
      return interval_value(s);
    case kUuid:
      return call_checked(types().uuid, s);
    case kInet:
      return call_checked(s.find('/') == std::string_view::npos ? types().ip_address : types().ip_interface, s);
    case kCidr:
      return call_checked(types().ip_network, s);
    case kVoid:
      return py::none();
    default: {
      auto it = array_elements().find(type);
      if (it != array_elements().end()) return ArrayReader{s, it->second, ',', st}.read();
      if (st.arrays) {
        auto found = st.arrays->find(type);
        if (found != st.arrays->end())
          return ArrayReader{s, found->second.element, found->second.delimiter, st}.read();
      }
      // Text, character types, JSON (as its text) and every type we have no
      // reader for: the server's text form.
      return py::str_lossy(s);
    }
  }
}

}  // namespace

bool has_reader(Oid type) {
  switch (type) {
    case kBool: case kBytea: case kChar: case kName: case kInt8: case kInt2: case kInt4: case kText:
    case kOid: case kXid: case kCid: case kJson: case kXml: case kCidr: case kFloat4: case kFloat8:
    case kMoney: case kInet: case kBpchar: case kVarchar: case kDate: case kTime: case kTimestamp:
    case kTimestampTz: case kInterval: case kTimeTz: case kNumeric: case kVoid: case kUuid: case kJsonb:
    case kJsonpath: case kXid8:
      return true;
    default:
      return array_elements().count(type) != 0;
  }
}

py::Obj rows_to_python(const Outcome& outcome) {
  types();  // the interpreter's value types, before the first value
  TextStyles styles{outcome.iso_dates, outcome.postgres_intervals, &outcome.arrays};
  std::vector<py::Obj> names;
  names.reserve(outcome.columns.size());
  for (const Column& c : outcome.columns) names.push_back(py::str_lossy(c.name));
  py::Obj rows = py::list();
  for (const auto& row : outcome.rows) {
    py::Obj d = py::dict();
    for (size_t c = 0; c < row.size() && c < names.size(); ++c) {
      const auto& cell = row[c];
      d.set(names[c], cell ? decode_or_text(outcome.columns[c].type, *cell, styles) : py::none());
    }
    rows.append(d);
  }
  return rows;
}

}  // namespace tables

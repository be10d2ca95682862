// PostgreSQL text forms read into Python values, column type by column type
// (pg_values.h).
#include "pg_values.h"

// clang-format off
#include <datetime.h>
// clang-format on
#include <locale.h>

#include <charconv>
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
  // Built on the first call and shared afterwards. The element numbers written out bare (829, 774,
  // 1560, 1562, 600) have no case in decode(), so those arrays become lists whose elements are
  // text.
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
  // listing_text() fills these three members by position, so their order here matters.
  bool iso_dates = true;
  bool postgres_intervals = true;
  // Array types found in the catalog, for arrays the reader has no entry for.
  const std::unordered_map<Oid, ArrayType>* arrays = nullptr;
};

// The interpreter's objects we build values with, looked up once.
struct PyTypes {
  py::Obj decimal, uuid, ip_address, ip_interface, ip_network;
};
// Must run before any date or time object is built, because the import macro sets the
// PyDateTimeAPI pointer those builders go through. If the set-up throws, the static stays
// uninitialised and the next call tries again. The struct is never deleted, so none of its
// references is dropped at process exit.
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

// Created once and kept for the life of the process. Parsing floats under it keeps '.' as the
// decimal point even when the process locale uses a comma.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// Python integers have no fixed width, so the full unsigned range of xid8 fits. The copy supplies
// the terminating NUL that a string_view does not promise.
py::Obj integer_value(std::string_view s) {
  std::string z(s);
  char* end = nullptr;
  PyObject* v = PyLong_FromString(z.c_str(), &end, 10);
  if (!v) {
    // The error must be cleared before falling back, since the caller goes on to make more
    // interpreter calls and a pending exception would upset them.
    PyErr_Clear();
    throw Unreadable{};
  }
  return py::Obj::steal(v);
}

// A float4 is parsed in single precision first and then widened, so "0.1" becomes
// 0.10000000149011612, while as a float8 it becomes 0.1. put_real() has to parse the same way, or
// the listing would differ from the decoded value.
py::Obj real_value(std::string_view s, bool single) {
  std::string z(s);
  char* end = nullptr;
  double d = single ? static_cast<double>(strtof_l(z.c_str(), &end, c_locale())) : strtod_l(z.c_str(), &end, c_locale());
  // The whole text must be consumed. Empty text needs its own test, because there the end pointer
  // equals the start and would pass as complete.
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
    // An odd number of hex digits is refused here, which keeps s[i + 1] in range in the loop
    // below.
    if ((s.size() - 2) % 2) throw Unreadable{};
    out.reserve((s.size() - 2) / 2);
    // Two digits make one byte: "\x4a6f" gives 4*16+10 = 74 and 6*16+15 = 111, the bytes "Jo".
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
        // "\101" gives 1*64 + 0*8 + 1 = 65. The first digit is limited to 3, so the largest value
        // is 3*64 + 7*8 + 7 = 255 and fits a byte.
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
  // The NUL returned at the end lets expect() and take() fail there without a bounds check of
  // their own.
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
    // The length is checked before any character is read, and the cursor moves only once all n
    // digits have passed.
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
      // Stops while v * 10 + 9 still fits in int64_t. The test is slightly strict: the last few
      // values below INT64_MAX are refused too.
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
      // A seventh digit is refused rather than rounded, since Python keeps microseconds only.
      if (i - start >= 6) throw Unreadable{};
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    size_t n = i - start;
    if (n == 0) throw Unreadable{};
    // Pads to six places: ".5" reads v = 5 with n = 1, and five multiplications give 500000.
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

// Only the shape is checked. A text such as "2024-13-40" passes here and is refused later, by the
// interpreter's constructor on the decode() path and by valid() on the listing path.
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

// Ranges are left to the callers here as well. "24:00:00" is read without complaint, but the
// interpreter's constructor refuses hour 24, so the value stays text.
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
  // The sign covers the whole offset, not just the hours: "-03:30" is -(3*3600 + 30*60) = -12600.
  int sign = sc.take('+') ? 1 : (sc.take('-') ? -1 : 0);
  if (!sign) throw Unreadable{};
  int secs = sc.digits(2) * 3600;
  if (sc.take(':')) {
    secs += sc.digits(2) * 60;
    if (sc.take(':')) secs += sc.digits(2);
  }
  return sign * secs;
}

// Takes over the new reference a C API call returned. A null result of whatever cause has its
// exception cleared and becomes Unreadable, so a value the interpreter cannot hold ends up as
// text.
py::Obj checked(PyObject* v) {
  if (!v) {
    PyErr_Clear();
    throw Unreadable{};
  }
  return py::Obj::steal(v);
}

// The macro yields a borrowed reference, so it must not be stolen as the new objects in checked()
// are.
py::Obj utc() { return py::Obj::borrow(PyDateTime_TimeZone_UTC); }

py::Obj naive_datetime(const Ymd& d, const Hms& t) {
  return checked(PyDateTime_FromDateAndTime(d.y, d.m, d.d, t.h, t.m, t.s, t.us));
}

py::Obj utc_datetime(const Ymd& d, const Hms& t) {
  // Goes through the API table because the PyDateTime_FromDateAndTime macro offers no way to pass
  // a time zone.
  return checked(PyDateTimeAPI->DateTime_FromDateAndTime(d.y, d.m, d.d, t.h, t.m, t.s, t.us, utc().get(),
                                                         PyDateTimeAPI->DateTimeType));
}

py::Obj date_value(std::string_view s) {
  // The infinities are clamped to the largest and smallest dates Python can hold, so they cannot
  // be told apart from those real dates afterwards. put_date_value() makes the same choice.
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
    // Trailing text means a form not covered here, such as a " BC" suffix, and must not be dropped
    // silently.
    if (!sc.done()) throw Unreadable{};
    return naive_datetime(d, t);
  }
  int offset = read_offset(sc);
  if (!sc.done()) throw Unreadable{};
  // The wall-clock time at `offset`, moved to UTC.
  py::Obj local = utc_datetime(d, t);
  if (offset == 0) return local;
  // With "2024-01-01 00:30:00+02" the offset is 7200, and subtracting it gives 2023-12-31 22:30
  // UTC. A result outside years 1 to 9999 makes the subtraction fail, and the value stays text.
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
  // Seconds in the offset are lost: "+05:30:15" is 19815 seconds, 19815 / 60 = 330, and the zone
  // becomes 330 minutes. The division truncates toward zero, so negative offsets lose their
  // seconds the same way.
  py::Obj zone = checked(PyTimeZone_FromOffset(delta.get()));
  return checked(PyDateTimeAPI->Time_FromTime(t.h, t.m, t.s, t.us, zone.get(), PyDateTimeAPI->TimeType));
}

// The "postgres" interval style: "1 year 2 mons -3 days +04:05:06.5",
// "00:00:00", "-1 days". A month counts as 30 days.
py::Obj interval_value(std::string_view s) {
  // 128-bit sums let any count that number() accepts be multiplied by days or microseconds without
  // overflow. The range is checked once, at the end.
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
    // Whether a number is a unit count or the hours of a time is known only from the character
    // after it. On ':' the cursor returns here and the time is read from its start.
    size_t mark = sc.i;
    int64_t n = sc.number();
    if (sc.peek() == ':') {
      sc.i = mark;
      // Hours use number() rather than digits(2), since an interval's hours may run past two
      // digits.
      int64_t h = sc.number();
      sc.expect(':');
      int m = sc.digits(2);
      sc.expect(':');
      int sec = sc.digits(2);
      int us = sc.micros();
      // The sign applies to the whole time part: "-04:05:06" is -(4*3600 + 5*60 + 6) = -14706
      // seconds.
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
  // Years were already turned into 12 months, so a year counts as 360 days. "1 mon -3 days
  // +04:05:06" gives 30 - 3 = 27 days plus 14706 seconds.
  __int128 total = (days + months * 30) * kDayUs + micros;
  __int128 d = total / kDayUs, rem = total % kDayUs;
  // C++ division truncates toward zero, while timedelta wants a non-negative remainder.
  // "-01:00:00" starts as d = 0 with rem = -3600 seconds and becomes d = -1 with rem = 82800
  // seconds.
  if (rem < 0) {
    rem += kDayUs;
    d -= 1;
  }
  // These are timedelta's own limits, and the test must come before the casts below so that d fits
  // an int.
  if (d > 999999999 || d < -999999999) throw Unreadable{};
  return checked(PyDelta_FromDSU(static_cast<int>(d), static_cast<int>(rem / 1000000), static_cast<int>(rem % 1000000)));
}

py::Obj call_checked(const py::Obj& fn, std::string_view s) {
  try {
    return fn.call({py::str_lossy(s)});
  } catch (const py::Error& e) {
    // Only errors that is_ordinary() accepts mean that the text was refused. The others must reach
    // the caller instead of turning into a text value.
    if (!e.is_ordinary()) throw;
    throw Unreadable{};
  }
}

// Declared ahead because array elements lead back here: decode() runs an ArrayReader, which calls
// decode_or_text() for its elements.
py::Obj decode(Oid type, std::string_view s, const TextStyles& st);

// The fallback applies per value, and inside an array per element: one unreadable element stays a
// str while its neighbours are decoded. Broken array syntax is thrown past the elements, so then
// the whole array stays text.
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
    // The bounds are skipped, not kept: "[0:2]={7,8,9}" yields a plain list of three whose first
    // item is at index 0.
    if (i < s.size() && s[i] == '[') {
      size_t eq = s.find('=');
      if (eq == std::string_view::npos) throw Unreadable{};
      i = eq + 1;
    }
    py::Obj v = level();
    // Text left after the outermost closing brace means the array was misread, so the partial list
    // is thrown away.
    if (i != s.size()) throw Unreadable{};
    return v;
  }

  // Reads one brace pair and calls itself for each nested one, so "{{1,2},{3,4}}" gives a list of
  // two lists. The cursor starts on the opening brace and is left just past the matching closing
  // one.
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
            // A backslash must be followed by the character it protects; that character is taken
            // literally, so an escaped quote does not end the element.
            if (i >= s.size()) throw Unreadable{};
            c = s[i++];
          }
          text.push_back(c);
        }
        // No null test on this branch: a quoted "NULL" is the four-letter string, and only a bare
        // NULL is a null.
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
        // Setting bit 32 lowers an ASCII letter, so NULL matches in any letter case.
        if (text.size() == 4 && (text[0] | 32) == 'n' && (text[1] | 32) == 'u' && (text[2] | 32) == 'l' &&
            (text[3] | 32) == 'l')
          out.append(py::none());
        else
          out.append(decode_or_text(elem, text, st));
      }
      if (i >= s.size()) throw Unreadable{};
      // The delimiter belongs to the element type, so an array whose catalog entry names ';' is
      // split there and a comma stays part of the element.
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
      // Under another DateStyle the order of day and month is uncertain, so the server's text is
      // kept instead of being guessed at.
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
      // With a prefix length the value becomes an interface, which keeps both the host address and
      // its network; without one it is a plain address.
      return call_checked(s.find('/') == std::string_view::npos ? types().ip_address : types().ip_interface, s);
    case kCidr:
      return call_checked(types().ip_network, s);
    case kVoid:
      return py::none();
    default: {
      auto it = array_elements().find(type);
      // The built-in table is asked first and implies a comma. Only types missing from it use the
      // catalog entries, which carry their own delimiter.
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

// Has the shape of KnownType, so it can serve as the `known` argument of Pool::run. Types that
// decode() merely returns as text are listed too, since they need no catalog lookup. A scalar type
// added to decode() belongs here as well.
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

namespace {

// ------------------------------------------------------------ listing ----
// Each writer below appends exactly what repr() gives for the value that
// decode() builds from the same text, or returns false to leave the value
// to decode() and the interpreter.

void put_int(std::string& out, long long v) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of room
  // and its error code is not examined.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A UTF-8 sequence at s[i]: its code point and length, or 0 length when the
// bytes are not strict UTF-8 (overlong forms, surrogates, beyond U+10FFFF).
size_t utf8_char(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    // Each following byte adds six bits: c3 a9 gives (0x03 << 6) | 0x29 = 0xe9.
    cp = (cp << 6) | (d & 0x3f);
  }
  // The minimum catches overlong forms the lead byte allows: e0 80 80 has a valid pattern but
  // decodes to 0, below 0x800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// repr() of a str given as UTF-8: the interpreter's quote choice and escapes.
bool put_str(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  bool squote = false, dquote = false;
  for (char c : s) {
    squote = squote || c == '\'';
    dquote = dquote || c == '"';
  }
  // Double quotes are used only when the text has a single quote and no double one. With both
  // present, single quotes are used and those inside are escaped.
  const char quote = squote && !dquote ? '"' : '\'';
  const size_t mark = out.size();
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8_char(s, i, cp);
    if (n == 0) {
      // Takes back what was written so far, because the caller then appends the value by another
      // route and must find the output unchanged.
      out.resize(mark);
      return false;
    }
    if (cp == static_cast<uint32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < ' ' || cp == 0x7f) {
      out += "\\x";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 15]);
    } else if (cp < 0x7f || Py_UNICODE_ISPRINTABLE(cp)) {
      // The same printable test as str.__repr__ uses, so the result follows the Unicode tables of
      // the running interpreter.
      out.append(s.data() + i, n);
    } else {
      int digits = cp <= 0xff ? 2 : (cp <= 0xffff ? 4 : 8);
      out += digits == 2 ? "\\x" : (digits == 4 ? "\\u" : "\\U");
      for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(cp >> (4 * k)) & 15]);
    }
    i += n;
  }
  out.push_back(quote);
  return true;
}

// Integers as the server writes them: an optional minus sign and digits
// without leading zeros, which is also their repr.
bool put_integer(std::string& out, std::string_view s) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  // Refuses empty text, a lone minus and leading zeros such as "007", whose repr would differ from
  // the text; a single "0" passes.
  if (i == s.size() || (s[i] == '0' && s.size() > i + 1)) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  if (s == "-0") return false;
  out.append(s);
  return true;
}

bool put_real(std::string& out, std::string_view s, bool single) {
  std::string z(s);
  char* end = nullptr;
  double d = single ? static_cast<double>(strtof_l(z.c_str(), &end, c_locale())) : strtod_l(z.c_str(), &end, c_locale());
  if (z.empty() || end != z.c_str() + z.size()) return false;
  // Gives the shortest digits that read back as the same double, with ".0" added to whole numbers:
  // "3" prints as 3.0 and "Infinity" as inf. The buffer is the caller's to free.
  char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);  // float.__repr__
  if (!text) {
    PyErr_Clear();
    return false;
  }
  out += text;
  PyMem_Free(text);
  return true;
}

// Decimal(text) for the server's numeric forms ("-12.50", "0.000", "NaN",
// "Infinity"): the decimal module's scientific string of the same
// coefficient and exponent.
bool put_numeric(std::string& out, std::string_view s) {
  std::string_view special;
  if (s == "NaN" || s == "Infinity" || s == "-Infinity") special = s;
  std::string body;
  if (special.empty()) {
    size_t i = 0;
    bool negative = !s.empty() && s[0] == '-';
    if (negative) ++i;
    std::string digits;
    long long exponent = 0;
    bool point = false, any = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '.' && !point) {
        point = true;
      } else if (c >= '0' && c <= '9') {
        any = true;
        digits.push_back(c);
        // The digits are gathered without the point, and each one after it lowers the exponent:
        // "-12.50" becomes digits 1250 with exponent -2.
        if (point) --exponent;
      } else {
        return false;
      }
    }
    if (!any) return false;
    size_t lead = digits.find_first_not_of('0');
    // Leading zeros go but the exponent stays, so the scale survives: "0.000" becomes digit 0 with
    // exponent -3, and is written out as 0.000 again.
    digits = lead == std::string::npos ? "0" : digits.substr(lead);
    const long long n = static_cast<long long>(digits.size());
    const long long left = exponent + n;  // digits before the point
    if (negative) body.push_back('-');
    // The decimal module's own rule for plain notation. For "12.50", n = 4 and left = 2, so the
    // point goes after two digits. The exponent is never above 0 here, so the other branch is
    // reached only by small values.
    if (exponent <= 0 && left > -6) {
      if (left <= 0) {
        body += "0.";
        body.append(static_cast<size_t>(-left), '0');
        body += digits;
      } else if (left >= n) {
        body += digits;  // exponent is 0 here
      } else {
        body.append(digits, 0, static_cast<size_t>(left));
        body.push_back('.');
        body.append(digits, static_cast<size_t>(left));
      }
    } else {
      body.push_back(digits[0]);
      if (n > 1) {
        body.push_back('.');
        body.append(digits, 1);
      }
      body.push_back('E');
      // For "0.00000012" the digits are 12 and the exponent is -8, so left = -6 and e = -7, giving
      // 1.2E-7.
      long long e = left - 1;
      body.push_back(e < 0 ? '-' : '+');
      put_int(body, e < 0 ? -e : e);
    }
    special = body;
  }
  out += "Decimal('";
  out += special;
  out += "')";
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int month_days(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}
// The month is tested before month_days() uses it as an index, so the order of these conditions
// matters.
bool valid(const Ymd& d) { return d.y >= 1 && d.y <= 9999 && d.m >= 1 && d.m <= 12 && d.d >= 1 && d.d <= month_days(d.y, d.m); }
// Only upper limits are tested: the fields come from Scan, which never yields a negative number.
bool valid(const Hms& t) { return t.h < 24 && t.m < 60 && t.s < 60 && t.us < 1000000; }

// Days since 1970-01-01 and back (proleptic Gregorian calendar).
long long days_from_civil(long long y, int m, int d) {
  // January and February count as the end of the previous year, so the leap day falls last and the
  // month lengths follow one formula.
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153LL * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01, era = 4 and doe = 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}
Ymd civil_from_days(long long z) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  long long y = yoe + era * 400 + (m <= 2);
  // Year 0 fails valid(), so the caller gives the value up; the years -1, 0 and 10000 that pass
  // this test fail there as well.
  if (y < -1 || y > 10000) return Ymd{0, m, d};  // out of range either way
  return Ymd{static_cast<int>(y), m, d};
}

void put_date(std::string& out, const Ymd& d) {
  out += "datetime.date(";
  put_int(out, d.y);
  out += ", ";
  put_int(out, d.m);
  out += ", ";
  put_int(out, d.d);
  out += ")";
}

// datetime.__repr__: seconds and microseconds only when not zero.
void put_datetime(std::string& out, const Ymd& d, const Hms& t, bool utc_zone) {
  out += "datetime.datetime(";
  for (long long v : {d.y, d.m, d.d, t.h}) {
    put_int(out, v);
    out += ", ";
  }
  put_int(out, t.m);
  // The arguments are positional, so zero seconds must still be printed when microseconds follow:
  // 12:30:00.5 ends in "12, 30, 0, 500000".
  if (t.s || t.us) {
    out += ", ";
    put_int(out, t.s);
  }
  if (t.us) {
    out += ", ";
    put_int(out, t.us);
  }
  if (utc_zone) out += ", tzinfo=datetime.timezone.utc";
  out += ")";
}

bool put_date_value(std::string& out, std::string_view s) {
  Ymd d{};
  if (s == "infinity") {
    d = {9999, 12, 31};
  } else if (s == "-infinity") {
    d = {1, 1, 1};
  } else {
    try {
      Scan sc{s};
      d = read_date(sc);
      if (!sc.done()) return false;
    } catch (const Unreadable&) {
      return false;
    }
  }
  // A date such as 2023-02-30 has the right shape but no Python value. Returning false sends it to
  // decode(), which keeps it as text.
  if (!valid(d)) return false;
  put_date(out, d);
  return true;
}

bool put_timestamp(std::string& out, std::string_view s, bool with_zone) {
  Ymd d{};
  Hms t{};
  if (s == "infinity" || s == "-infinity") {
    bool pos = s[0] != '-';
    d = pos ? Ymd{9999, 12, 31} : Ymd{1, 1, 1};
    t = pos ? Hms{23, 59, 59, 999999} : Hms{0, 0, 0, 0};
  } else {
    int offset = 0;
    try {
      Scan sc{s};
      d = read_date(sc);
      sc.expect(' ');
      t = read_time(sc);
      if (with_zone) offset = read_offset(sc);
      if (!sc.done()) return false;
    } catch (const Unreadable&) {
      return false;
    }
    // Must come before the shift below, since the day arithmetic would turn an impossible date
    // into some other valid one.
    if (!valid(d) || !valid(t)) return false;
    if (offset != 0) {
      // The wall-clock time at `offset`, moved to UTC.
      long long secs = days_from_civil(d.y, d.m, d.d) * 86400 + t.h * 3600 + t.m * 60 + t.s - offset;
      long long days = secs / 86400, rem = secs % 86400;
      // Moves a negative remainder into the previous day. "1970-01-01 00:30:00+02" gives 1800 -
      // 7200 = -5400 seconds, so day 0 becomes day -1 with 81000 seconds: 1969-12-31 22:30.
      if (rem < 0) {
        rem += 86400;
        --days;
      }
      d = civil_from_days(days);
      t = Hms{static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60), t.us};
    }
  }
  // Checked again because the shift to UTC can leave years 1 to 9999. decode() fails on such a
  // value too and yields its text.
  if (!valid(d)) return false;
  put_datetime(out, d, t, with_zone);
  return true;
}

// Upper-case digits are refused because UUID prints lower case, so copying them would not match
// its repr.
bool hex_digits(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The server's uuid form is the canonical one that UUID.__str__ writes.
bool put_uuid(std::string& out, std::string_view s) {
  // The length is tested first, which keeps the fixed positions after it in range.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  if (!hex_digits(s.substr(0, 8)) || !hex_digits(s.substr(9, 4)) || !hex_digits(s.substr(14, 4)) ||
      !hex_digits(s.substr(19, 4)) || !hex_digits(s.substr(24)))
    return false;
  out += "UUID('";
  out += s;
  out += "')";
  return true;
}

// Whether decode() reads `type` as an array, whose elements need it.
bool is_array(Oid type, const TextStyles& st) {
  return array_elements().count(type) || (st.arrays && st.arrays->count(type));
}

// `text_form`: decode() keeps values of the column's type as their text.
bool put_direct(std::string& out, Oid type, bool text_form, std::string_view s, const TextStyles& st) {
  // A false return from here must leave `out` as it was, since listing_text() then appends the
  // same value through put_built(). The writers do their checks before appending, and put_str()
  // takes back its partial output.
  if (text_form) return put_str(out, s);
  switch (type) {
    case kBool:
      if (s == "t" || s == "f") {
        out += s == "t" ? "True" : "False";
        return true;
      }
      return false;
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
    case kXid:
    case kCid:
    case kXid8:
      return put_integer(out, s);
    case kFloat4:
      return put_real(out, s, true);
    case kFloat8:
      return put_real(out, s, false);
    case kNumeric:
      return put_numeric(out, s);
    case kDate:
      return st.iso_dates && put_date_value(out, s);
    case kTimestamp:
    case kTimestampTz:
      return st.iso_dates && put_timestamp(out, s, type == kTimestampTz);
    case kUuid:
      return put_uuid(out, s);
    case kVoid:
      out += "None";
      return true;
    // decode() builds objects for these types, but no direct writer exists for them, so they go
    // through the interpreter. Arrays end up in the default branch for the same reason.
    case kBytea:
    case kTime:
    case kTimeTz:
    case kInterval:
    case kInet:
    case kCidr:
      return false;
    default:
      return false;
  }
}

// Must name each scalar type for which decode() builds something other than a str. One left out
// would be printed as a quoted string and never reach its reader.
bool text_form(Oid type, const TextStyles& st) {
  switch (type) {
    case kBool: case kInt2: case kInt4: case kInt8: case kOid: case kXid: case kCid: case kXid8: case kFloat4:
    case kFloat8: case kNumeric: case kDate: case kTimestamp: case kTimestampTz: case kUuid: case kVoid: case kBytea:
    case kTime: case kTimeTz: case kInterval: case kInet: case kCidr:
      return false;
    default:
      return !is_array(type, st);
  }
}

// The slow route: builds the Python value, takes its repr and copies the UTF-8. The bytes belong
// to the `text` object, which therefore has to outlive the append.
void put_built(std::string& out, Oid type, std::string_view s, const TextStyles& st) {
  py::Obj text = decode_or_text(type, s, st).repr_obj();
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
  if (!utf8) py::raise_current();
  out.append(utf8, static_cast<size_t>(len));
}

}  // namespace

// Returns the prefix followed by the repr of a list of dicts, one per row, without building those
// dicts. The members are worked out once from the columns; each value is then tried with
// put_direct() and, if refused, goes to put_built(). It makes interpreter calls throughout, so the
// GIL must be held. With no rows the list is "[]".
py::Obj listing_text(const Outcome& outcome, std::string_view prefix) {
  types();  // the interpreter's value types, before the first value
  TextStyles styles{outcome.iso_dates, outcome.postgres_intervals, &outcome.arrays};
  // A dict keeps one member per name: in the place where the name came
  // first, with the value of the column where it came last.
  struct Member {
    std::string key;  // repr of the name and ": "
    int column;
    Oid type;
    bool text_form;
  };
  // members[k] and seen[k] describe the same name, so the two vectors must grow together.
  std::vector<Member> members;
  std::vector<std::string> seen;
  for (size_t c = 0; c < outcome.columns.size(); ++c) {
    // Names are compared after the lossy conversion, because two names that become the same str
    // would also be one key in a dict.
    py::Obj name = py::str_lossy(outcome.columns[c].name);
    std::string utf8 = name.str_utf8();
    size_t k = 0;
    while (k < seen.size() && seen[k] != utf8) ++k;
    const Oid type = outcome.columns[c].type;
    if (k < seen.size()) {
      // For columns a, b, a the members stay a, b, and a now reads column 2. The type and text
      // form must move along with the column, or the value would be read as the wrong type.
      members[k].column = static_cast<int>(c);
      members[k].type = type;
      members[k].text_form = text_form(type, styles);
      continue;
    }
    seen.push_back(utf8);
    py::Obj key = name.repr_obj();
    members.push_back({key.str_utf8() + ": ", static_cast<int>(c), type, text_form(type, styles)});
  }

  std::string out;
  const int rows = outcome.row_count();
  out.push_back('[');
  for (int r = 0; r < rows; ++r) {
    if (r) out += ", ";
    out.push_back('{');
    for (size_t m = 0; m < members.size(); ++m) {
      if (m) out += ", ";
      const Member& member = members[m];
      out += member.key;
      // Nulls must be caught first, because libpq returns an empty string for them, which would
      // otherwise look like an empty value.
      if (outcome.is_null(r, member.column)) {
        out += "None";
        continue;
      }
      std::string_view value = outcome.value(r, member.column);
      if (!put_direct(out, member.type, member.text_form, value, styles)) put_built(out, member.type, value, styles);
    }
    out.push_back('}');
    // Room for the other rows, judged by the first.
    if (r == 0 && rows > 1) out.reserve(out.size() + (out.size() + 2) * static_cast<size_t>(rows - 1) * 9 / 8);
  }
  out.push_back(']');
  // A listing that is all ASCII (the usual case) becomes a str by a plain
  // copy; the prefix is joined afterwards.
  return py::concat(prefix, py::str(out));
}

}  // namespace tables

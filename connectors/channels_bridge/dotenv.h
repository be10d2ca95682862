// The .env file: NAME=VALUE lines loaded into the process environment when
// the module is imported, without overriding a variable that is already set.
//
//   # comment                      whole-line comment; blank lines are skipped
//   export NAME=value              "export " is allowed in front of a name
//   NAME=value # note              unquoted: trimmed; " #" starts a comment
//   NAME='literal ${X}'            single quotes: as written (\' and \\ only)
//   NAME="a\nb ${X}"               double quotes: \\ \' \" \a \b \f \n \r \t \v
//   NAME="first line               quoted values may span lines
//   second line"
//   NAME=${OTHER:-fallback}        ${VAR} and ${VAR:-default}, in unquoted and
//                                  double-quoted values: the environment first,
//                                  then the names set earlier in the file
//   NAME                           a name without "=" is skipped
//
// A name that the file sets twice takes its later value. A statement that
// does not parse is skipped with a warning naming its line (a quoted value
// that spans lines is skipped whole); values are never logged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py.h"

namespace channels_bridge::dotenv {

struct Binding {
  std::string name;
  std::optional<std::string> value;  // none: a name without "="
  bool literal = false;              // single-quoted: no ${...} interpolation
};

struct Parsed {
  std::vector<Binding> bindings;  // in file order
  std::vector<int> bad_lines;     // first line of each statement that did not parse
};

// Parses the text of a .env file (bytes, normally UTF-8; a leading BOM is ignored).
Parsed parse(std::string_view text);

// Expands ${NAME} and ${NAME:-default} in `value`. `lookup` gives a name's
// value or none when it is unset; ${NAME} of an unset name is empty, and
// ${NAME:-default} gives `default` when NAME is unset or empty. Anything else
// (a "$" alone, an unclosed "${") stays as written.
std::string interpolate(std::string_view value,
                        const std::function<std::optional<std::string>(const std::string&)>& lookup);

// Finds ".env" in the working folder or the nearest folder above it and
// loads it into os.environ. The file is loaded only when it belongs to the
// user running the process or to root and neither its group nor others may
// write it; otherwise nothing of it is loaded, a warning names the file and
// the reason, and no folder further up is searched. Warnings go to `logger`.
// Never raises an ordinary failure: a file that cannot be read is reported
// and skipped.
void load(const py::Obj& logger);

}  // namespace channels_bridge::dotenv

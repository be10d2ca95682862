// Transport: moves protocol lines in and out, nothing more. Lines are read
// from fd 0 when the event loop reports it readable (the loop never blocks
// on input); where the loop cannot watch fd 0, a worker on the loop's
// default executor reads instead. The read can be interrupted: when the
// awaiting coroutine is cancelled, nothing stays registered and a worker is
// woken at once instead of waiting for the next line.
#pragma once

#include "coro.h"

namespace core::line_io {

// One line of standard input including its line feed, as bytes; b"" at end
// of input. A final line without a line feed is returned as it is.
Task<py::Obj> read_line();

// Writes one reply line (a str ending with its line feed) on sys.stdout,
// not yet flushed.
void write_reply(const py::Obj& line);

}  // namespace core::line_io

// Interruptible line reader over fd 0 and the reply writer.
#include "line_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "executor.h"

namespace core::line_io {
namespace {

enum class ReadOutcome { Line, Eof, Woken };

struct Reader {
  std::mutex mu;       // guards buf; held by the one outstanding read
  std::string buf;     // bytes read but not yet handed out
  size_t scanned = 0;  // prefix of buf known to hold no line feed
  bool eof_seen = false;  // a read returned 0 outside read_blocking (a terminal's ^D happens once)
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  // Takes a complete line out of the buffer; call with mu held.
  std::optional<std::string> take_line() {
    size_t pos = buf.find('\n', scanned);
    if (pos == std::string::npos) {
      scanned = buf.size();
      return std::nullopt;
    }
    std::string line = buf.substr(0, pos + 1);
    buf.erase(0, pos + 1);
    scanned = 0;
    return line;
  }

  ReadOutcome read_blocking(std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    for (;;) {
      if (auto l = take_line()) {
        line = std::move(*l);
        return ReadOutcome::Line;
      }
      if (eof_seen) {
        eof_seen = false;
        return finish_eof(line);
      }
      pollfd fds[2] = {{0, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int rc = poll(fds, wake_fd >= 0 ? 2 : 1, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return finish_eof(line);
      }
      if (wake_fd >= 0 && (fds[1].revents & POLLIN)) {
        uint64_t n;
        while (::read(wake_fd, &n, sizeof n) > 0) {
        }
        return ReadOutcome::Woken;
      }
      if (fds[0].revents & POLLNVAL) return finish_eof(line);
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[65536];
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n > 0) {
          buf.append(chunk, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return finish_eof(line);
      }
    }
  }

  // Appends what fd 0 holds right now, without waiting; call with mu held.
  // False at end of input (eof_seen is then set) or when nothing is there.
  bool read_ready() {
    pollfd fd = {0, POLLIN, 0};
    if (poll(&fd, 1, 0) != 1) return false;
    if (fd.revents & POLLNVAL) {
      eof_seen = true;
      return false;
    }
    // A pipe whose writer is gone reports POLLHUP alone; the read then
    // returns 0, which is the end of input.
    if (!(fd.revents & (POLLIN | POLLHUP | POLLERR))) return false;
    char chunk[65536];
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n == 0) eof_seen = true;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // End of input: hand out a last unterminated line first, then "".
  ReadOutcome finish_eof(std::string& line) {
    if (!buf.empty()) {
      line = std::move(buf);
      buf.clear();
      scanned = 0;
      return ReadOutcome::Line;
    }
    return ReadOutcome::Eof;
  }

  void wake() {
    if (wake_fd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
};

Reader& reader() {
  static Reader* r = new Reader;  // lives for the process; a worker may still use it at exit
  return *r;
}

// Waiting for fd 0 through the event loop's own selector (add_reader) wakes
// the loop directly when input arrives; a worker thread costs a thread
// switch and the loop's self-pipe on every line. Loops or descriptors that
// cannot be watched that way (a regular file, a loop without add_reader)
// are served by the executor instead, for the rest of the process.
//
// The watch stays registered from one line to the next, since registering
// is a round of the loop's own bookkeeping each time. When fd 0 becomes
// readable and nobody waits (input arrives while a tool runs, or the end of
// input during the pause after it), the watch removes itself, so the loop
// never spins on a descriptor that stays readable.
struct Watch {
  bool unsupported = false;
  py::Obj loop;    // the loop fd 0 is registered with; null when not registered
  py::Obj waiter;  // the future of the read that waits, or null
};

Watch& watch() {
  static Watch* w = new Watch;  // lives for the process, like the reader
  return *w;
}

void unwatch() {
  Watch& w = watch();
  if (!w.loop) return;
  py::Obj loop = std::move(w.loop);
  w.loop = py::Obj();
  if (!loop.call_method("is_closed").truthy()) loop.call_method("remove_reader", {py::integer(0)});
}

// Called by the loop when fd 0 is readable.
PyObject* on_readable(PyObject*, PyObject*) {
  try {
    Watch& w = watch();
    py::Obj waiter = std::move(w.waiter);
    w.waiter = py::Obj();
    if (waiter && !waiter.call_method("done").truthy())
      waiter.call_method("set_result", {py::boolean(true)});
    else
      unwatch();
    return py::none().release();
  } catch (...) {
    py::set_error_from_current_exception();
    return nullptr;
  }
}

PyMethodDef on_readable_def = {"stdin_readable", on_readable, METH_NOARGS, nullptr};

// Waits until fd 0 is readable (or at its end) without a worker. False when
// the loop cannot watch fd 0; an interruption propagates.
Task<bool> wait_readable() {
  Watch& w = watch();
  py::Obj loop = running_loop();
  if (w.loop && !w.loop.is(loop)) unwatch();  // a watch left on an earlier loop
  if (!w.loop) {
    static const py::Obj& callback = *new py::Obj(py::Obj::steal(PyCFunction_New(&on_readable_def, nullptr)));
    try {
      loop.call_method("add_reader", {py::integer(0), callback});
    } catch (const py::Error& e) {
      if (!e.is_ordinary()) throw;
      w.unsupported = true;
      co_return false;
    }
    w.loop = loop;
  }
  py::Obj fut = loop.call_method("create_future");
  w.waiter = fut;
  std::optional<py::Error> failure;
  try {
    co_await await(fut);
  } catch (const py::Error& e) {
    failure = e;
  }
  if (failure) {
    // Interrupted (cancelled): leave nothing registered behind.
    if (w.waiter.is(fut)) w.waiter = py::Obj();
    unwatch();
    throw *failure;
  }
  co_return true;
}

}  // namespace

Task<py::Obj> read_line() {
  // The interpreter sets sys.stdin to None when fd 0 was closed at start-up;
  // the descriptor may since belong to something else (the loop's epoll).
  PyObject* in = PySys_GetObject("stdin");
  if (!in || in == Py_None) co_return py::bytes("");
  // A line that is already here is taken at once: one buffered earlier, or
  // one waiting in the pipe (a read that poll() reports ready does not
  // block). Otherwise the loop watches fd 0 and this repeats when it is
  // readable; where it cannot watch, a worker on the executor waits.
  for (;;) {
    {
      Reader& r = reader();
      std::unique_lock<std::mutex> lock(r.mu, std::try_to_lock);
      if (!lock.owns_lock()) break;  // an interrupted worker still holds the reader
      bool more = true;
      while (more) {
        if (auto l = r.take_line()) co_return py::bytes(*l);
        if (r.eof_seen) {
          r.eof_seen = false;
          std::string last;
          if (r.finish_eof(last) == ReadOutcome::Line) co_return py::bytes(last);
          co_return py::bytes("");
        }
        more = r.read_ready() || r.eof_seen;
      }
    }
    if (watch().unsupported) break;
    if (!co_await wait_readable()) break;
  }
  for (;;) {
    // The worker owns what it fills: an interrupted read still ends there.
    struct Got {
      ReadOutcome outcome = ReadOutcome::Woken;
      std::string line;
    };
    auto got = std::make_shared<Got>();
    std::optional<py::Error> interrupted;
    try {
      co_await run_in_executor([got] {
        py::AllowThreads nogil;
        got->outcome = reader().read_blocking(got->line);
      });
    } catch (const py::Error& e) {
      interrupted = e;
    }
    if (interrupted) {
      reader().wake();  // let the worker go; the executor joins it at shutdown
      throw *interrupted;
    }
    if (got->outcome != ReadOutcome::Woken) co_return py::bytes(got->line);
    // Woken by an earlier interruption: read again.
  }
}

void write_reply(const py::Obj& line) { py::write_stdout_text(line); }

}  // namespace core::line_io

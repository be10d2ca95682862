// Interruptible line reader over fd 0 and the reply writer.
#include "line_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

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
  // False at end of input or when nothing is there (the worker handles both).
  bool read_ready() {
    pollfd fd = {0, POLLIN, 0};
    if (poll(&fd, 1, 0) != 1 || !(fd.revents & POLLIN)) return false;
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

// Runs on the executor's worker thread.
PyObject* blocking_read(PyObject*, PyObject*) {
  std::string line;
  ReadOutcome out;
  Py_BEGIN_ALLOW_THREADS out = reader().read_blocking(line);
  Py_END_ALLOW_THREADS
  if (out == ReadOutcome::Woken) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
}

PyMethodDef blocking_read_def = {"read_stdin_line", blocking_read, METH_NOARGS, nullptr};

const py::Obj& blocking_read_fn() {
  static const py::Obj& fn = *new py::Obj(py::Obj::steal(PyCFunction_New(&blocking_read_def, nullptr)));
  return fn;
}

const py::Obj& get_running_loop() {
  static const py::Obj& fn = *new py::Obj(py::import("asyncio").attr("get_running_loop"));
  return fn;
}

}  // namespace

Task<py::Obj> read_line() {
  // The interpreter sets sys.stdin to None when fd 0 was closed at start-up;
  // the descriptor may since belong to something else (the loop's epoll).
  PyObject* in = PySys_GetObject("stdin");
  if (!in || in == Py_None) co_return py::bytes("");
  {
    // A line that is already here needs no worker: one buffered earlier, or
    // one waiting in the pipe (a read that poll() reports ready does not
    // block). Everything else waits on the executor.
    Reader& r = reader();
    std::unique_lock<std::mutex> lock(r.mu, std::try_to_lock);
    if (lock.owns_lock()) {
      if (auto l = r.take_line()) co_return py::bytes(*l);
      if (r.read_ready()) {
        if (auto l = r.take_line()) co_return py::bytes(*l);
      }
    }
  }
  for (;;) {
    py::Obj fut = get_running_loop().call().call_method("run_in_executor", {py::none(), blocking_read_fn()});
    std::optional<py::Error> interrupted;
    py::Obj got;
    try {
      got = co_await await(fut);
    } catch (const py::Error& e) {
      interrupted = e;
    }
    if (interrupted) {
      reader().wake();  // let the worker go; the executor joins it at shutdown
      throw *interrupted;
    }
    if (!got.is_none()) co_return got;
    // Woken by an earlier interruption: read again.
  }
}

void write_reply(const py::Obj& line) { py::write_stdout_line(line); }

}  // namespace core::line_io

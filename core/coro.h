// C++20 coroutines that run under asyncio.
//
// core::Task<T> is a lazily started C++ coroutine. C++ code awaits other
// Tasks directly and awaits Python awaitables (futures, asyncio.sleep(...),
// Python coroutines) through core::await(obj). A Task is handed to Python
// with make_coroutine(): the result is an object of our own coroutine type
// (send/throw/close/__await__), which asyncio.run, create_task and `await`
// accept like any coroutine. Whatever a Python awaitable yields is passed
// straight up to the asyncio Task driving us, and its result comes back into
// the C++ frame; exceptions travel both ways as py::Error.
//
// Compiler caveat (GCC 12): a conditional expression of class type inside a
// co_await expression, as in `co_await f(c ? x : py::dict())`, has its
// temporary destroyed twice. Choose the value in a statement of its own first.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "py.h"

namespace core {

template <class T>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  // True while the awaiting frame runs this one inline from await_suspend
  // (see Task::await_suspend): finishing then returns to that call instead
  // of resuming the awaiter, which carries on by itself.
  bool resumed_inline = false;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& p = h.promise();
      if (p.resumed_inline || !p.continuation) return std::noop_coroutine();
      return p.continuation;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

template <class T = py::Obj>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  // The awaited Task runs inline; when it finishes without suspending, the
  // awaiter goes on at once (returns false). Only a Task that really
  // suspended resumes its awaiter later, from its final suspend point. This
  // keeps the stack flat however many Tasks complete synchronously in a row,
  // without relying on the compiler turning symmetric transfer into tail
  // calls (it does not in sanitizer builds).
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> caller) noexcept {
    auto& p = h_.promise();
    p.continuation = caller;
    p.resumed_inline = true;
    h_.resume();
    if (h_.done()) return false;
    p.resumed_inline = false;
    return true;
  }
  T await_resume() { return take_result(); }

  Handle handle() const { return h_; }
  Handle release() { return std::exchange(h_, {}); }

  T take_result() {
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    if constexpr (!std::is_void_v<T>) return std::move(*p.value);
  }

 private:
  Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Awaiter for a Python awaitable; see core::await.
struct PyAwaiter {
  py::Obj awaitable;
  py::Obj result;
  std::optional<py::Error> error;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  py::Obj await_resume() {
    if (error) throw *error;
    return std::move(result);
  }
};

// co_await core::await(obj): awaits a Python awaitable from C++.
inline PyAwaiter await(py::Obj awaitable) { return PyAwaiter{std::move(awaitable), {}, {}}; }

// co_await core::sleep(seconds): asyncio.sleep.
PyAwaiter sleep(double seconds);

// Wraps a Task into a new Python coroutine object. `owner` is kept alive as
// long as the coroutine (the connector object whose `this` the Task uses).
py::Obj make_coroutine(Task<py::Obj> task, py::Obj owner, const char* name);
py::Obj make_coroutine(Task<void> task, py::Obj owner, const char* name);

// Readies the coroutine type; called from each module's exec slot.
void init_coroutine_type();

}  // namespace core

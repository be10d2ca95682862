// Blocking native work moved off the event loop: the work runs on a thread
// of the loop's default executor (loop.run_in_executor(None, ...)) while the
// awaiting coroutine is suspended, so the loop keeps serving meanwhile.
//
//   auto out = std::make_shared<http::Result>();
//   co_await core::run_in_executor([session, req, out] {
//     py::AllowThreads nogil;
//     *out = session->perform(req);
//   });
#pragma once

#include <functional>

#include "coro.h"

namespace core {

// Runs `work` on the executor and waits for it. `work` starts on the worker
// thread with the GIL held; it should release the GIL around its blocking
// part (py::AllowThreads). Whatever it captures must own its data: when the
// awaiting coroutine is cancelled, the work still runs to its end. A failure
// that `work` throws (py::Error or a C++ exception) is raised in the awaiting
// coroutine; so is a failure of the loop or the executor.
Task<void> run_in_executor(std::function<void()> work);

// asyncio.get_running_loop()
py::Obj running_loop();

// Runs `work` on the running loop's thread once the current step is over
// (loop.call_soon): after a reply written in this step has gone out. `work`
// runs with the GIL held and must not throw. False, with nothing scheduled,
// when no loop is running.
bool call_soon(std::function<void()> work);

}  // namespace core

// core::Task without the interpreter: results, exceptions and stack depth of
// Tasks that complete without suspending.
#include <gtest/gtest.h>

#include <stdexcept>

#include "coro.h"

namespace {

core::Task<int> leaf(int i) {
  if (i < 0) throw std::runtime_error("negative");
  co_return i;
}

core::Task<int> middle(int i) { co_return co_await leaf(i) + 1; }

core::Task<long> sum(int n) {
  long s = 0;
  for (int i = 0; i < n; ++i) s += co_await middle(i);
  co_return s;
}

template <class T>
T run(core::Task<T>& t) {
  t.handle().resume();
  EXPECT_TRUE(t.handle().done());
  return t.take_result();
}

TEST(coro, ManySynchronousAwaitsKeepTheStackFlat) {
  // Each awaited Task finishes inline; were every completion a nested call,
  // two million of them would overflow any thread stack.
  constexpr int n = 2'000'000;
  auto t = sum(n);
  EXPECT_EQ(run(t), static_cast<long>(n) * (n - 1) / 2 + n);
}

core::Task<int> catches() {
  try {
    co_await middle(-1);
  } catch (const std::runtime_error& e) {
    co_return std::string(e.what()) == "negative" ? 7 : 0;
  }
  co_return 0;
}

TEST(coro, ExceptionsReachTheAwaiter) {
  auto t = catches();
  EXPECT_EQ(run(t), 7);
  auto u = middle(-5);
  u.handle().resume();
  EXPECT_THROW(u.take_result(), std::runtime_error);
}

}  // namespace

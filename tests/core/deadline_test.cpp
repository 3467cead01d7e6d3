// Deadlines cancel the operation they bound and hand back its result when it is in time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>

#include "core/deadline.hpp"

namespace tavo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sleeps for d; reports whether it was cancelled instead.
asio::awaitable<bool> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // redirect_error stores the cancellation in ec; otherwise it would be thrown and could not be
  // returned as true.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec == asio::error::operation_aborted;
}

TEST(Deadline, ResultInTimeAndCancellationWhenLate) {
  asio::io_context ioc;
  auto fast = asio::co_spawn(ioc, withDeadline(sleepFor(1ms), 5s), asio::use_future);
  bool lateWasCancelled = false;
  auto slow = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::optional<bool>> {
        co_return co_await withDeadline(
            [&]() -> asio::awaitable<bool> {
              // Set before the return, whose value the expired deadline discards, so the flag is
              // the only trace of the cancellation.
              lateWasCancelled = co_await sleepFor(10s);
              co_return true;
            }(),
            20ms);
      },
      asio::use_future);
  auto started = std::chrono::steady_clock::now();
  // Returns only when no work is left, so neither the 10 s sleep nor the unused 5 s deadline may
  // linger. It must also come before get(), which would block forever with nobody running the
  // loop.
  ioc.run();
  // The inner false means the sleep was not cancelled; an empty optional would mean the deadline
  // had passed.
  EXPECT_EQ(fast.get(), std::optional<bool>(false));
  EXPECT_EQ(slow.get(), std::nullopt);
  EXPECT_TRUE(lateWasCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Without a value to wrap, the result is a bool: true in time, false when late.
TEST(Deadline, VoidOperations) {
  asio::io_context ioc;
  auto op = [](std::chrono::milliseconds d) -> asio::awaitable<void> { co_await sleepFor(d); };
  auto inTime = asio::co_spawn(ioc, withDeadline(op(1ms), 5s), asio::use_future);
  auto late = asio::co_spawn(ioc, withDeadline(op(10s), 10ms), asio::use_future);
  ioc.run();
  EXPECT_TRUE(inTime.get());
  EXPECT_FALSE(late.get());
}

}  // namespace
}  // namespace tavo

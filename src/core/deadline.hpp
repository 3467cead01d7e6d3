#pragma once
// Deadlines for coroutines: the operation is cancelled (through its cancellation slot, exactly as
// when its caller goes away) once the time has passed. The caller's own cancellation still
// reaches the operation.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace tavo {

// The operation's result, or nullopt when the deadline passed first (the operation has then been
// cancelled and has ended; what it would have returned is dropped).
// The timer's wait ends with an error code rather than an exception when the operation wins: a
// throw and its unwinding for every call on the query path cost more than the call itself.
template <class T>
boost::asio::awaitable<std::optional<T>> withDeadline(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

// For operations without a result: true when the operation ended before the deadline.
inline boost::asio::awaitable<bool> withDeadline(boost::asio::awaitable<void> op,
                                                 std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return r.index() == 0;
}

}  // namespace tavo

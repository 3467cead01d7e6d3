#pragma once
// Cancellation as a value. By default a cancelled coroutine throws at its next co_await; the code
// that must still finish its work after its caller has gone away (a probe records why it failed,
// a pool waits for what it launched) runs with that switched off and asks cancelled() instead.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace tavo {

// Whether the awaiting coroutine has been asked to stop.
inline boost::asio::awaitable<bool> cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Runs op with the throw-on-cancel behaviour of the coroutine switched off, and restores it.
template <class T>
boost::asio::awaitable<T> finishingOnCancel(boost::asio::awaitable<T> op) {
  namespace coro = boost::asio::this_coro;
  const bool before = co_await coro::throw_if_cancelled();
  co_await coro::throw_if_cancelled(false);
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    result.emplace(co_await std::move(op));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await coro::throw_if_cancelled(before);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

inline boost::asio::awaitable<void> finishingOnCancel(boost::asio::awaitable<void> op) {
  namespace coro = boost::asio::this_coro;
  const bool before = co_await coro::throw_if_cancelled();
  co_await coro::throw_if_cancelled(false);
  std::exception_ptr failure;
  try {
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await coro::throw_if_cancelled(before);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavo

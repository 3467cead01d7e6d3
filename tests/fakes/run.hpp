#pragma once
// Runs one coroutine to its end on a context the calling thread alone runs: the boilerplate of
// tests that call one asynchronous operation and look at what it returned.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>
#include <utility>

namespace tavo::testing {

// Runs the context until it has no work left (restarted first, so it may have run before) and
// returns the coroutine's result; an exception the coroutine threw is thrown here.
template <class T>
T runToCompletion(boost::asio::io_context& ioc, boost::asio::awaitable<T> op) {
  auto f = boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future);
  ioc.restart();
  ioc.run();
  return f.get();
}

// Whether condition holds within limit, asked every 10 ms: for what another thread brings about.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tavo::testing

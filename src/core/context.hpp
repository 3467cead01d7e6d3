#pragma once
// A cancellation context shared by the service's long-running tasks: cancelled once (the first
// interrupt, or a stop request), after which every waiter wakes and new waiters return at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace tavo {

class Context : public std::enable_shared_from_this<Context> {
 public:
  static std::shared_ptr<Context> make() { return std::shared_ptr<Context>(new Context()); }

  // Idempotent and safe from any thread.
  void cancel();
  bool cancelled() const;
  // Completes when the context is cancelled (or when the awaiting coroutine is itself cancelled).
  boost::asio::awaitable<void> wait();
  using Registration = std::list<std::function<void()>>::iterator;
  // Runs f once, on cancellation (at once if already cancelled, and then returns nullopt).
  // f must be quick and not throw. A registration can be withdrawn with forget.
  std::optional<Registration> onCancel(std::function<void()> f);
  void forget(Registration r);

 private:
  Context() = default;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::list<std::function<void()>> callbacks_;
};

}  // namespace tavo

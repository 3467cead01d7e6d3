/*
 * Keeps callbacks in a mutex-guarded list and runs them when cancellation comes. Flag and list
 * change under one lock, so a callback is either queued in time or run at once. Waiting registers
 * a callback that cancels a never-expiring timer.
 */
#include "core/context.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavo {

namespace asio = boost::asio;

void Context::cancel() {
  std::list<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  // Runs unlocked, because a callback may call back into this context and the mutex is not
  // recursive.
  for (auto& f : callbacks) f();
}

bool Context::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::optional<Context::Registration> Context::onCancel(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) return callbacks_.insert(callbacks_.end(), std::move(f));
  }
  f();
  return std::nullopt;
}

void Context::forget(Registration r) {
  std::lock_guard lock(mu_);
  // After cancellation the node belongs to the list swapped out by cancel(), so it must not be
  // erased here.
  if (!cancelled_) callbacks_.erase(r);
}

asio::awaitable<void> Context::wait() {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The timer is touched only on its own executor, so the cancel is posted there.
  auto reg = onCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  if (!reg) co_return;
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  forget(*reg);
}

}  // namespace tavo

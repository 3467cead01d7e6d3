#pragma once
// A one-shot completion signal that any number of coroutines, on any executors and threads, wait
// on together with their own cancellation. Firing wakes every waiter (each on its own executor);
// a waiter whose operation is cancelled first is released alone, with operation_aborted, and the
// others keep waiting. Nobody blocks a thread: waiting is an asynchronous operation.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tavo {

class Completion : public std::enable_shared_from_this<Completion> {
 public:
  using Signature = void(boost::system::error_code);

  static std::shared_ptr<Completion> make() { return std::shared_ptr<Completion>(new Completion()); }

  // Completes with no error once fired (at once if it already was), or with operation_aborted
  // when the waiting operation is cancelled before that.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [self = shared_from_this()](auto handler) { self->start(std::move(handler)); }, token);
  }

  // Fires the signal; later calls do nothing.
  void fire();
  bool fired() const;
  // Waiters currently waiting (for tests).
  std::size_t waiting() const;

 private:
  Completion() = default;

  struct Waiter {
    boost::asio::any_completion_handler<Signature> handler;
    // Keeps the waiter's event loop running while it waits on nothing but this signal.
    boost::asio::any_io_executor executor;
  };

  static void complete(Waiter w, boost::system::error_code ec) {
    auto ex = std::move(w.executor);
    boost::asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  template <class Handler>
  void start(Handler handler) {
    namespace asio = boost::asio;
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                            asio::execution::outstanding_work.tracked);
    Waiter w{asio::any_completion_handler<Signature>(std::move(handler)), std::move(ex)};
    {
      std::lock_guard lock(mu_);
      if (!fired_) {
        const std::uint64_t id = ++nextId_;
        // Assigned under the lock, so that fire() cannot complete the waiter (and its coroutine
        // move on to another operation using the same slot) before this is done. The handler
        // runs on whichever thread cancels; whoever takes the waiter out of the table completes it.
        if (slot.is_connected()) {
          slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
            auto self = weak.lock();
            if (!self) return;
            std::unique_lock lock(self->mu_);
            auto it = self->waiters_.find(id);
            if (it == self->waiters_.end()) return;
            Waiter taken = std::move(it->second);
            self->waiters_.erase(it);
            lock.unlock();
            complete(std::move(taken), asio::error::operation_aborted);
          });
        }
        waiters_.emplace(id, std::move(w));
        return;
      }
    }
    complete(std::move(w), {});
  }

  mutable std::mutex mu_;
  bool fired_ = false;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;
};

inline void Completion::fire() {
  std::map<std::uint64_t, Waiter> woken;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    woken.swap(waiters_);
  }
  for (auto& [id, w] : woken) complete(std::move(w), {});
}

inline bool Completion::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

inline std::size_t Completion::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace tavo

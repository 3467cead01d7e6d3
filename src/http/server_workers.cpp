#include "http/server_workers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server_connection.hpp"

namespace tavo::http {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// How often each loop looks for connections past their deadline. Deadlines are kept as plain
// values that every read and write moves; checking them on a tick instead of arming a timer for
// each operation keeps timer work (and its system calls) off the path of every request.
constexpr auto kDeadlineTick = std::chrono::milliseconds(200);

WorkerPool::WorkerPool(unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    Loop* loop = loops_.back().get();
    loop->index = i;
    guards_.emplace_back(asio::make_work_guard(loop->io));
    asio::co_spawn(
        loop->io,
        [loop]() -> asio::awaitable<void> {
          asio::steady_timer tick(loop->io);
          for (;;) {
            tick.expires_after(kDeadlineTick);
            auto [ec] = co_await tick.async_wait(tuple);
            if (ec) co_return;
            const auto now = steady::now();
            for (ServerConnection* c : loop->conns) {
              if (c->closed) continue;
              if (now >= c->deadline) {
                c->close();
              } else if (now >= c->idleBufferUntil) {
                c->idleBufferUntil = steady::time_point::max();
                c->idleBufferTaken = true;
                boost::system::error_code ignored;
                c->stream.socket.cancel(ignored);
              }
            }
          }
        },
        asio::detached);
  }
  for (auto& l : loops_) threads_.emplace_back([io = &l->io] { io->run(); });
}

}  // namespace tavo::http

#pragma once
// The server's worker loops: a fixed pool of single-threaded event loops for the connections.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <vector>

namespace tavo::http {

struct ServerConnection;

// One single-threaded event loop of the pool, with the connections that live on it.
struct Loop {
  unsigned index = 0;                  // its place in the pool, from 0
  std::list<ServerConnection*> conns;  // touched only on this loop's thread
  // Declared after conns so that it goes first: its suspended connections leave the list as
  // they are destroyed.
  boost::asio::io_context io{1};
};

// A fixed pool of single-threaded event loops for the connections: each connection lives on one
// loop, so its work needs no strand and no lock.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned n);
  ~WorkerPool() {
    stop();
    // The loops go last: destroying them destroys the connections still suspended in them.
    loops_.clear();
  }
  // Stops the loops and joins their threads; the loops themselves stay until the pool goes.
  void stop() {
    guards_.clear();
    for (auto& l : loops_) l->io.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  Loop& next() { return *loops_[next_++ % loops_.size()]; }
  std::size_t size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tavo::http

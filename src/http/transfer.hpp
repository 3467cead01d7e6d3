#pragma once
// Asio's read and write loops hand the socket at most 64 KiB per system call unless told
// otherwise: a body of megabytes then costs hundreds of calls, each one more trip through the
// event loop.
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>

namespace tavo::http {

// A completion condition for asio::async_read and async_write: all that is left, in as few calls
// as the socket allows.
struct AllThatIsLeft {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace tavo::http

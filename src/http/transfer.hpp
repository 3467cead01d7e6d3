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
// On Windows the loops keep their 64 KiB: each call is handed to the system and completes on its
// own there, and under Wine a single call of megabytes was seen never to complete.
struct AllThatIsLeft {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
#if defined(_WIN32)
    return ec ? 0 : 64 * 1024;
#else
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
#endif
  }
};

}  // namespace tavo::http

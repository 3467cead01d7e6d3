#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "host/root.hpp"

namespace tavo {

using StartedCallback = std::function<void()>;

// Hosts the service until ctx is cancelled: builds the service (ServiceRoot), listens, starts discovery, logs the
// start line, calls started, serves, and shuts down gracefully (5 s of grace, then a hard close).
// Returns no error after a shutdown caused by ctx, else the first error that stopped it.
boost::asio::awaitable<Result<void>> runHTTP(std::shared_ptr<Context> ctx, std::string listen, StartedCallback started,
                                             Config config, ServiceDeps deps = {});

// A function that runs the HTTP service until the context ends (the service mode gets one).
using ServerRunner = std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<Context>, StartedCallback)>;

}  // namespace tavo

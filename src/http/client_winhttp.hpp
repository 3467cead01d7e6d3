#pragma once
// https on Windows: WinHTTP, which verifies the server against the system's trusted roots and its
// host name through Schannel (the Windows builds carry no OpenSSL). Same settings as the rest of
// the client: one overall time limit, no redirects, no proxy, no cookies, cancelled with the caller.
#if defined(_WIN32)
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "http/client.hpp"

namespace tavo::http::winhttp {

boost::asio::awaitable<Result<ClientResponse>> send(OutgoingRequest request, std::chrono::milliseconds timeout,
                                                    std::size_t maxBody, bool reportBrokenBody);

}  // namespace tavo::http::winhttp
#endif

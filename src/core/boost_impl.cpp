// The one translation unit that compiles Asio, Beast and their OpenSSL glue.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#if defined(_WIN32)
// The Windows build has no compiled Boost libraries: Boost.JSON and Boost.URL are compiled here
// from their single-file sources.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
#endif
#include <boost/beast/src.hpp>

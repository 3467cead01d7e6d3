// The one translation unit that compiles Asio, Beast and their OpenSSL glue.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
// Boost.JSON and Boost.URL from their single-file sources: Windows has no compiled Boost libraries,
// and on Linux the programs' link keeps and places their functions one by one.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
#include <boost/beast/src.hpp>

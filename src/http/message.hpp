#pragma once
// The request and answer as the service's handlers see them. The server (server.cpp) fills a
// Request from the wire, lets the handler read the body on demand, and writes the Response.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ascii.hpp"

namespace tavo::http {

// Header list in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // First value of the header, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of the header, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  // Replaces every earlier value.
  void set(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string&& value);
  void set(std::string_view name, const char* value) { set(name, std::string_view(value)); }
  // Adds another value (Set-Cookie and the like).
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // Room for n fields in all, for a caller that knows how many it adds.
  void reserve(std::size_t n) { items_.reserve(n); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

using ascii::iequals;

// busy: the server holds as many bodies as it may; the request can be sent again shortly.
enum class BodyStatus { ok, tooLarge, failed, busy };

struct Body {
  BodyStatus status = BodyStatus::ok;
  std::string data;
};

// Reads the request body from wherever it comes from (the connection, or a test).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body, refusing more than limit bytes. Called at most once.
  virtual boost::asio::awaitable<Body> read(std::size_t limit) = 0;
};

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request target as on the request line
  std::string path;      // the target's path, percent-decoded
  std::string rawPath;   // the target's path as sent
  std::string rawQuery;  // the text after '?', without it
  Headers headers;
  std::string remoteHost;  // the connection's remote IP address, without the port
  bool secure = false;     // came over TLS
  // When its head began to arrive, as the server saw it; unset (the epoch) where no server made it.
  std::chrono::steady_clock::time_point received{};
  BodySource* bodySource = nullptr;  // null: no body

  // Reads the body once; later calls answer failed. A request without a body reads as empty.
  boost::asio::awaitable<Body> readBody(std::size_t limit);
  bool bodyRead() const { return bodyRead_; }

 private:
  bool bodyRead_ = false;
};

// What became of an answer once the server was done with it.
struct Delivery {
  bool written = false;       // the whole answer went to the connection
  std::size_t bodyBytes = 0;  // body bytes that went to the connection
};

struct Response {
  unsigned status = 200;
  // Header lines ("Name: value\r\n" each) written before headers as they stand; for constant
  // blocks that every answer carries. Must outlive the answer (a literal in practice).
  std::string_view fixedHeaders;
  Headers headers;
  std::string body;
  bool close = false;  // close the connection after this answer
  // Called once by the server after writing the answer, or when the connection ended before it
  // could be written (the access log records what the client got, not what was meant for it).
  std::function<void(const Delivery&)> delivered;
};

}  // namespace tavo::http

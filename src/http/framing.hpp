#pragma once
// The strict rules of a request head that decide where one request ends and the next begins. A
// request whose framing is in doubt is refused whole and its connection closed: reading it one way
// while a proxy in front of the service reads it another is how a request is smuggled inside
// another's body.
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace tavo::http {

struct HeadCheck {
  enum class Verdict { incomplete, ok, bad };
  Verdict verdict = Verdict::incomplete;
  std::size_t size = 0;  // ok: the head's length, its blank line included
};

// Checks the lines of the head at the start of data as far as they have arrived: the request line,
// then each field line (a token name directly followed by ':', no control character in the value
// but tab, no line folded onto the one before), every line ended by CR LF, and a CR nowhere else.
// Empty lines before the request line are skipped, as the head parser does. Known bad at the first
// byte that makes it so, however much of the head is still missing.
HeadCheck checkHead(std::string_view data);

// Whether the Transfer-Encoding values of a request leave no doubt about its body: the coding list
// of every field line together must be exactly "chunked" (letter case and surrounding white space
// aside), and the request must be HTTP/1.1. values: each Transfer-Encoding field line's value.
bool transferEncodingAccepted(const std::string_view* values, std::size_t count, unsigned version);

// Whether a Host value is an authority without user information: host [":" port]. Empty is
// allowed (a request target without an authority).
bool hostAccepted(std::string_view value);

// The Request that a parsed head makes: method, target, path and query, headers in arrival order
// (the connection's details and the body are the server's to fill in). None when the head must be
// refused: a Host missing from HTTP/1.1, named twice or not an authority, a body framed by anything
// but its length or chunks, a target that is no URI reference.
std::optional<Request> assembleRequest(const boost::beast::http::request_header<>& head);

}  // namespace tavo::http

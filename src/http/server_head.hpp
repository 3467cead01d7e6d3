#pragma once
// The response head, written by hand: the general-purpose serializer costs more than the rest of a
// small request.
#include <string>

#include "http/message.hpp"

namespace tavo::http {

// The Date header's text, made once a second per thread.
const std::string& httpDate();

// Whether an answer of this status carries no body (and no Content-Length).
bool bodyless(unsigned status);

// The status line and header lines of r, blank line included: the fixed headers first, then r's own
// (none that would split the answer, and never its Content-Length or Connection, which this sets),
// a Date unless r has one, and the Connection that keepAlive asks for in this version (10 or 11).
std::string responseHead(const Response& r, unsigned version, bool keepAlive);

}  // namespace tavo::http

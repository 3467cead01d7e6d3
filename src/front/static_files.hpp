#pragma once
// Serving the console's files, which are compiled into the program.
#include <string_view>

#include "http/message.hpp"

namespace tavo::front {

using http::Request;
using http::Response;

// Serves name (a path below the console folder; empty or "/" is the folder itself, which answers
// with index.html) as a static file server does: content type by extension, ETag with
// If-None-Match, single byte ranges with If-Range, HEAD, and a plain-text 404 page.
void serveWebFile(const Request& r, Response& w, std::string_view name);
// The page itself (index.html) as the answer to "/": status 200, compressed when the client takes it.
void serveIndex(const Request& r, Response& w);
// The content of one console file, or nullptr.
const std::string_view* webFile(std::string_view name);

}  // namespace tavo::front

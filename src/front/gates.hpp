#pragma once
// The readers of the request headers that gate access: the Origin check of writes and the Basic
// credentials of the query interfaces.
#include <optional>
#include <string>

#include "http/message.hpp"

namespace tavo::front {

using http::Request;
using http::Response;

// A write whose Origin names another host than the one the request was sent to.
bool crossSiteWrite(const Request& r);

struct BasicCredentials {
  std::string user, password;
};

// The user and password of a Basic Authorization header; nullopt when there is none or it is
// malformed.
std::optional<BasicCredentials> basicCredentials(const Request& r);

}  // namespace tavo::front

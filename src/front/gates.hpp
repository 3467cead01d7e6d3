#pragma once
// The readers of the request headers that gate access: the Host check of the console's paths, the
// Origin check of writes and the Basic credentials of the query interfaces.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace tavo::front {

using http::Request;
using http::Response;

// Paths of the console (its files and its API), as opposed to the OpenAPI and the metrics that
// programs call with credentials, often through a DNS name of their own.
bool consolePath(std::string_view path);

// The names, in lower case, that a console request may name in its Host besides IP literals and
// localhost: this computer's host name with its first label and that label's ".local" form, then
// the operator's names.
std::vector<std::string> consoleHostNames(std::string_view computerName, const std::vector<std::string>& extra);

// Whether the request's Host names this computer: an IP literal, localhost or one of names (in lower
// case), in any letter case, with or without a port. A DNS-rebinding page always sends a name of
// its own. No Host (HTTP/1.0) or an empty one passes: no browser sends that.
bool hostNamesThisComputer(const Request& r, const std::vector<std::string>& names);

// A write whose Origin names another host than the one the request was sent to.
bool crossSiteWrite(const Request& r);

struct BasicCredentials {
  std::string user, password;
};

// The user and password of a Basic Authorization header; nullopt when there is none or it is
// malformed.
std::optional<BasicCredentials> basicCredentials(const Request& r);

}  // namespace tavo::front

#pragma once
// The response head as the server writes it by hand.
#include <string>
#include <string_view>

namespace tavo::http {

// The Date header's text, made once a second per thread.
const std::string& httpDate();

bool headerSafe(std::string_view v);

}  // namespace tavo::http

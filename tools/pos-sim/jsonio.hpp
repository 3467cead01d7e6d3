#pragma once
// Compact JSON text for the simulator's answers. Boost.JSON's own serializer writes doubles in
// exponent form (1200.5 as 1.2005E3); POS devices write plain decimals, so amounts go out as the
// shortest round-trip decimal instead.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace tavo::possim {

std::string toJson(const boost::json::value& value);
void appendJson(std::string& out, const boost::json::value& value);
void appendJsonString(std::string& out, std::string_view text);

// The member at a dotted path ("store.id"), or nullptr.
const boost::json::value* findPath(const boost::json::object& object, std::string_view path);

}  // namespace tavo::possim

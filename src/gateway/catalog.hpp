#pragma once
// The six read-only query interfaces the gateway opens: the routing table that is also the
// whitelist of the query proxy, and the descriptive catalogue the console documents them with.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::gateway {

struct Field {
  std::string name;
  std::string type;
  std::string description;
};

struct Interface {
  std::string id;
  std::string name;
  std::string path;
  std::string posPath;
  std::string description;
  std::vector<Field> filters;
  std::vector<Field> returns;
  std::vector<std::string> fetchParts;
  std::vector<Field> customerFields{};  // left out of the JSON when empty
  std::string responseExample{};        // left out of the JSON when empty
};

// The path template on the POS device ("%s" stands for the tenant) of a paged query interface,
// or nullptr for any other id (the detail interface has no entry of its own).
const char* posQueryPath(std::string_view id);

// A fresh list of the six entries in catalogue order.
std::vector<Interface> catalog();

// The JSON form, keys in declared order; fetchParts always an array.
boost::json::object toJSON(const Interface& i);
boost::json::array toJSON(const std::vector<Interface>& list);

}  // namespace tavo::gateway

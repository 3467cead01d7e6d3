#pragma once
// The POS's records query: filters ("field:=", ":!=", ":>", ":>=", ":<", ":<="), sorters, paging
// (page from 0; pageSize 0 means every record; probePages -1 counts exactly, 0..n counts only as
// far as n pages ahead) and extension parts named in fetchParts.
#include <boost/json/object.hpp>
#include <string>
#include <vector>

namespace tavo::possim {

struct QueryOutcome {
  bool ok = false;
  int httpStatus = 200;  // for a refusal: 400 for a malformed query, 200 for an unsupported one
  int code = 0;
  std::string message;
  boost::json::object data;  // {"page","pageSize","recordCount","pageCount","more","records"}
};

QueryOutcome runQuery(const std::vector<boost::json::object>& records, const boost::json::object& query,
                      const std::vector<std::string>& parts);

// Removes the extension parts that `fetchParts` does not name; `fetchParts` must be an array of
// strings or absent.
void stripParts(boost::json::object& record, const std::vector<std::string>& parts,
                const std::vector<std::string>& requested);

// Reads `fetchParts`; false if it is present but not an array of strings.
bool readFetchParts(const boost::json::object& query, std::vector<std::string>& out);

}  // namespace tavo::possim

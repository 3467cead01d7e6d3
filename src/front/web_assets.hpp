#pragma once
#include <string_view>
#include <vector>

namespace tavo {

struct WebFile {
  std::string_view name;
  std::string_view content;
};

// The console's files, compiled into the program.
const std::vector<WebFile>& webFiles();

}  // namespace tavo

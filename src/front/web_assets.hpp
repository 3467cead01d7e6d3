#pragma once
#include <string_view>
#include <vector>

namespace tavo {

struct WebFile {
  std::string_view name;
  std::string_view content;
  std::string_view gzip;  // the content gzip-compressed at build time; empty when that is no smaller
};

// The console's files, compiled into the program.
const std::vector<WebFile>& webFiles();

}  // namespace tavo

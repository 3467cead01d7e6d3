#pragma once
// Reading the /metrics text back in tests, and counting from several threads at once.
#include <string>
#include <thread>
#include <vector>

namespace tavo::testing {

// The value of the sample whose name and labels are exactly `series` ("name{a=\"b\"}"); -1 if absent.
inline double sampleValue(const std::string& exposition, const std::string& series) {
  std::size_t at = 0;
  while ((at = exposition.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || exposition[at - 1] == '\n') return std::stod(exposition.substr(at + series.size() + 1));
    at += series.size();
  }
  return -1;
}

// Runs body(thread index) on `threads` threads at once.
template <class F>
void onThreads(int threads, F body) {
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&body, t] { body(t); });
}

}  // namespace tavo::testing

#pragma once
// The room the server gives request bodies, in all and from one address (see
// ServerSettings::bodyBudget).
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tavo::http {

class BodyBudget {
 public:
  // through: counts every byte taken, for the heap trimmer.
  BodyBudget(std::size_t total, std::size_t perAddress, std::atomic<std::size_t>& through)
      : total_(total), perAddress_(perAddress), through_(through) {}

  // Room for n more bytes of a body that holds mine already. A body that is alone (in all, or from
  // its address) may grow past the budget: one body larger than the whole budget is still served.
  bool take(const std::string& address, std::size_t mine, std::size_t n);
  void give(const std::string& address, std::size_t n);

 private:
  const std::size_t total_;
  const std::size_t perAddress_;
  std::atomic<std::size_t>& through_;
  std::mutex mu_;
  std::size_t held_ = 0;                                       // under mu_
  std::map<std::string, std::size_t, std::less<>> byAddress_;  // under mu_
};

}  // namespace tavo::http

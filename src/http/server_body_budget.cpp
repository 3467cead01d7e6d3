/*
 * Counts the bytes held for request bodies, in all and by address, under one mutex; a refused take
 * changes nothing.
 */
#include "http/server_body_budget.hpp"

#include <algorithm>

namespace tavo::http {

bool BodyBudget::take(const std::string& address, std::size_t mine, std::size_t n) {
  std::lock_guard lock(mu_);
  const auto it = byAddress_.find(address);
  const std::size_t fromAddress = it == byAddress_.end() ? 0 : it->second;
  const std::size_t share = std::min(perAddress_, total_);
  // With a total of 100, a body holding 60 alone may take 80 more; if others hold 1, it may not.
  if ((held_ > mine && held_ + n > total_) || (fromAddress > mine && fromAddress + n > share)) return false;
  held_ += n;
  byAddress_[address] += n;
  through_ += n;
  return true;
}

void BodyBudget::give(const std::string& address, std::size_t n) {
  std::lock_guard lock(mu_);
  held_ -= n;
  if (auto it = byAddress_.find(address); it != byAddress_.end() && (it->second -= n) == 0) byAddress_.erase(it);
}

}  // namespace tavo::http

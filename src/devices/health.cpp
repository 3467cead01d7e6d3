#include "devices/health.hpp"

#include <algorithm>
#include <vector>

namespace tavo {

DeviceHealthRecords::DeviceHealthRecords(const Clock& clock) : clock_(&clock) {}

void DeviceHealthRecords::admit(std::string_view key, std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) {
    records_.emplace(std::string(key), Record{std::string(id), {}, std::nullopt, DeviceFailure::none});
  } else if (it->second.id != id) {
    it->second = Record{std::string(id), {}, std::nullopt, DeviceFailure::none};
  }
}

void DeviceHealthRecords::forget(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = records_.find(key); it != records_.end()) records_.erase(it);
}

DeviceHealthRecords::Record* DeviceHealthRecords::find(std::string_view key, std::string_view id) {
  auto it = records_.find(key);
  if (it == records_.end() || it->second.id != id) return nullptr;
  return &it->second;
}

void DeviceHealthRecords::trim(Record& r, TimePoint now) {
  while (!r.calls.empty() && (r.calls.size() > kMaxCalls || now - r.calls.front().at > kWindow)) r.calls.pop_front();
}

void DeviceHealthRecords::call(std::string_view key, std::string_view id, DeviceFailure outcome,
                               std::chrono::nanoseconds took) {
  const TimePoint now = clock_->now();
  std::lock_guard lock(mu_);
  Record* r = find(key, id);
  if (!r) return;
  r->calls.push_back({now, std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), outcome});
  if (outcome != DeviceFailure::none) {
    r->lastFailedAt = now;
    r->lastFailure = outcome;
  }
  trim(*r, now);
}

void DeviceHealthRecords::failure(std::string_view key, std::string_view id, DeviceFailure reason) {
  const TimePoint now = clock_->now();
  std::lock_guard lock(mu_);
  Record* r = find(key, id);
  if (!r) return;
  r->lastFailedAt = now;
  r->lastFailure = reason;
}

DeviceHealth DeviceHealthRecords::health(std::string_view key, std::string_view id) const {
  DeviceHealth h;
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.id != id) return h;
  Record& r = it->second;
  trim(r, clock_->now());
  std::vector<std::int64_t> latencies;
  latencies.reserve(r.calls.size());
  for (const auto& c : r.calls) {
    ++h.calls;
    if (c.outcome != DeviceFailure::none) ++h.failures;
    latencies.push_back(c.latencyMs);
  }
  if (!latencies.empty()) {
    auto mid = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() / 2);
    std::nth_element(latencies.begin(), mid, latencies.end());
    h.medianLatencyMs = *mid;
    if (latencies.size() % 2 == 0) {
      const auto lower = *std::max_element(latencies.begin(), mid);
      h.medianLatencyMs = (lower + *mid) / 2;
    }
  }
  h.lastFailedAt = r.lastFailedAt;
  h.lastFailure = r.lastFailure;
  return h;
}

std::size_t DeviceHealthRecords::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace tavo

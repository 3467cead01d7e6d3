#pragma once
#include <atomic>
#include <chrono>

namespace tavo {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

// Wall-clock source, injectable so that time rules are tested without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The real clock.
const Clock& systemClock();

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)))
      : t_(start.time_since_epoch().count()) {}
  TimePoint now() const override { return TimePoint(Duration(t_.load())); }
  void set(TimePoint t) { t_ = t.time_since_epoch().count(); }
  void advance(Duration d) { t_ += d.count(); }

 private:
  std::atomic<Duration::rep> t_;
};

}  // namespace tavo

/*
 * Hands out one process-wide clock that reads the system time, built on first use.
 */
#include "core/clock.hpp"

namespace tavo {

namespace {
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace tavo

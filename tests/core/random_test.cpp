#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/random.hpp"

namespace tavo {
namespace {

// Ids made on several threads at once are 24 lower-case hexadecimal digits and all distinct.
TEST(CorrelationID, DistinctAcrossThreads) {
  constexpr int kThreads = 4, kEach = 50'000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(correlationID());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : made)
    for (const auto& id : list) {
      ASSERT_EQ(id.size(), 24u);
      ASSERT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) << id;
      all.insert(id);
    }
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kEach);
  // Each thread draws its own seed: the first ids of two threads differ in their thread part.
  EXPECT_NE(made[0][0].substr(0, 8), made[1][0].substr(0, 8));
}

}  // namespace
}  // namespace tavo

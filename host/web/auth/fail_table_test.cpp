#include "host/web/auth/fail_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tavric_host::auth {
namespace {

using namespace std::chrono_literals;

constexpr MonoInstant kT0 = MonoInstant(std::chrono::hours(1000));

FailState open_at(Duration t) { return FailState{kT0 + t, std::nullopt, 1, 0}; }
FailState blocked_at(Duration t, Duration length) { return FailState{kT0 + t, kT0 + t + length, 0, 1}; }

// The table's rules written the plain way: sweep the stale records, then sort
// the open ones by (last failure, key) and drop from the front.
void prune_plainly(std::map<std::string, FailState>& records, MonoInstant now, std::size_t bound, Duration stale) {
  std::erase_if(records, [&](const auto& kv) {
    return !block_in_force(kv.second, now) && now - kv.second.last_failure >= stale;
  });
  std::vector<std::pair<MonoInstant, std::string>> open;
  for (const auto& [key, s] : records) {
    if (!block_in_force(s, now)) open.emplace_back(s.last_failure, key);
  }
  std::sort(open.begin(), open.end());
  for (const auto& entry : open) {
    if (records.size() <= bound) break;
    records.erase(entry.second);
  }
}

std::vector<std::string> keys_of(const FailTable& table, const std::vector<std::string>& candidates) {
  std::vector<std::string> held;
  for (const auto& k : candidates) {
    if (table.find(k) != nullptr) held.push_back(k);
  }
  return held;
}

// Which records a prune keeps: ties in time go by key, blocked records stay
// past the bound, a block that has ended (at exactly its end too) makes its
// record open again, and stale records go even under the bound.
TEST(FailTableTest, PruneKeepsTheNewestOpenRecordsAndEveryBlockInForce) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::vector<std::pair<std::string, FailState>> records;
    Duration now;
    std::vector<std::string> kept;  // in key order
  };
  const std::vector<Case> cases = {
      {"ties in time go by key",
       2,
       {{"10.0.0.9", open_at(0s)}, {"10.0.0.10", open_at(0s)}, {"10.0.0.2", open_at(0s)}},
       1s,
       {"10.0.0.2", "10.0.0.9"}},
      {"oldest first before key", 2, {{"a", open_at(2s)}, {"b", open_at(1s)}, {"c", open_at(3s)}}, 4s, {"a", "c"}},
      {"blocked stay past the bound",
       1,
       {{"a", blocked_at(0s, 900s)}, {"b", blocked_at(1s, 900s)}, {"c", open_at(5s)}},
       10s,
       {"a", "b"}},
      {"an ended block is open again", 1, {{"a", blocked_at(0s, 900s)}, {"b", open_at(5s)}}, 900s, {"b"}},
      {"stale go under the bound",
       8,
       {{"a", open_at(0s)}, {"b", open_at(1s)}, {"c", blocked_at(0s, 86'400s)}},
       86'400s,
       {"b"}},
  };
  for (const auto& c : cases) {
    FailTable table(c.bound, 86'400s);
    std::vector<std::string> all;
    for (const auto& [key, s] : c.records) {
      table.put(key, s);
      all.push_back(key);
    }
    std::sort(all.begin(), all.end());
    table.prune(kT0 + c.now);
    EXPECT_EQ(keys_of(table, all), c.kept) << c.name;
    EXPECT_EQ(table.size(), c.kept.size()) << c.name;
  }
}

// A long random run of failures, blocks, sign-ins and prunes, with ties in
// time and a clock that now and then steps back: after every prune the table
// holds exactly what the plain rules keep.
TEST(FailTableTest, MatchesThePlainRulesOverARandomRun) {
  constexpr std::size_t kBound = 12;
  constexpr Duration kStale = 600s;
  std::mt19937 rng(20'261'229);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::vector<std::string> keys;
  keys.reserve(24);
  for (int i = 0; i < 24; ++i) keys.push_back("10.0." + std::to_string(i % 3) + "." + std::to_string(i));

  FailTable table(kBound, kStale);
  std::map<std::string, FailState> plain;
  MonoInstant now = kT0;
  for (int step = 0; step < 20'000; ++step) {
    const std::string& key = keys[pick(static_cast<std::uint32_t>(keys.size()))];
    const std::uint32_t op = pick(20);
    if (op < 12) {  // a failure, some of them blocking
      FailState s = plain.contains(key) ? plain[key] : FailState{now, std::nullopt, 0, 0};
      s.last_failure = now;
      s.failures += 1;
      if (pick(3) == 0) s.blocked_until = now + std::chrono::seconds(1 + pick(120));
      plain[key] = s;
      table.put(key, s);
    } else if (op < 14) {  // a sign-in forgets the address
      plain.erase(key);
      table.erase(key);
    } else {
      // Mostly forward, often not at all (ties), rarely back.
      const std::uint32_t move = pick(16);
      if (move < 10) now += std::chrono::seconds(move);
      if (move == 15) now -= std::chrono::seconds(1 + pick(200));
      prune_plainly(plain, now, kBound, kStale);
      table.prune(now);
      ASSERT_EQ(table.size(), plain.size()) << "step " << step;
      for (const auto& [k, s] : plain) {
        const FailState* held = table.find(k);
        ASSERT_NE(held, nullptr) << "step " << step << " " << k;
        EXPECT_EQ(held->last_failure, s.last_failure);
        EXPECT_EQ(held->blocked_until, s.blocked_until);
        EXPECT_EQ(held->failures, s.failures);
      }
    }
  }
}

}  // namespace
}  // namespace tavric_host::auth

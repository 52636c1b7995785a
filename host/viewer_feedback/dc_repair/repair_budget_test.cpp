// The repair byte books: which limit a request of some cost reaches, in the
// order the books weigh them, and the delivered key weighed against its own
// allowance alone.
#include "host/viewer_feedback/dc_repair/repair_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "host/viewer_feedback/dc_repair/lane_handle.h"

namespace tavric_host::dc_repair {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;

// This ticket and `kOther` differ only in `seq` and `fid`. The books count bytes by `fid`, so
// frames 50 and 51 keep separate debts and reservations.
const Ticket kKey{.lane_inc = 4, .source_gen = 1, .wire_generation = 1, .seq = 10, .fid = 50};
const Ticket kOther{.lane_inc = 4, .source_gen = 1, .wire_generation = 1, .seq = 11, .fid = 51};

// The books filled by the case: bytes written (debt) and reserved for other
// frames and for the delivered key's frame, and the ordinary backlog.
struct Books {
  std::uint64_t key_debt = 0;
  std::uint64_t key_reserve = 0;
  std::uint64_t other_debt = 0;
  std::uint64_t other_reserve = 0;
  std::uint32_t debt_frames = 0;   // extra frames with one byte of debt each
  std::uint32_t reservations = 0;  // extra reservations of one byte each
  std::uint64_t ordinary = 0;
};

// Debt is charged before the reservation is made because a charge moves bytes out of the frame's
// reservation. In the other order the key's 60,000 written bytes would use up its 30,000 reserved,
// and the case would no longer hold both.
RepairBudget fill(const Books& b) {
  RepairBudget budget;
  const std::function<Instant()> now = [] { return Instant(1h); };
  if (b.key_debt != 0) budget.charge(kKey.fid, b.key_debt, now);
  if (b.key_reserve != 0) budget.reserve(kKey.fid, b.key_reserve);
  if (b.other_debt != 0) budget.charge(kOther.fid, b.other_debt, now);
  if (b.other_reserve != 0) budget.reserve(kOther.fid, b.other_reserve);
  // The ids start at 1000 and 2000, clear of frames 50 and 51 and of each other, so each charge
  // opens its own debt entry. Repeating one id would add to a single entry and leave the unit
  // count short.
  for (std::uint32_t i = 0; i < b.debt_frames; ++i) budget.charge(1000 + i, 1, now);
  for (std::uint32_t i = 0; i < b.reservations; ++i) budget.reserve(2000 + i, 1);
  (void)budget.observe_backlog(b.ordinary, kDefaultBacklogCap, std::nullopt);
  return budget;
}

// Each limit is tried at the value that still fits and one step past it. Units: 100 in debt, 27
// reserved and the request itself make 128 and fit, while 28 reserved make 129. Repair bytes:
// 200,000 + 60,000 + 2,144 is exactly 262,144, so a cost of 2,145 is refused. Backlog: 200,000 +
// 62,144 fits the same way.
TEST(RepairBudget, ARequestReachesTheFirstLimitItsCostWouldPass) {
  // `bytes` is the key's allowance: 60,000 in debt and 30,000 reserved leave room for a cost of
  // 10,000, and 10,001 is refused.
  const HandedKey delivered{.ticket = kKey, .bytes = 100'000, .deadline = Instant(1h)};
  struct Case {
    const char* what;
    Books books;
    std::size_t queued;
    // When false, the budget is given no delivered key, so no allowance applies.
    bool key_in_delivery;
    const Ticket& ticket;
    std::uint64_t cost;
    std::optional<BudgetLimit> limit;
  } cases[] = {
      {"8 queued, a ninth of some cost", {}, 8, false, kOther, 1, BudgetLimit{"requests", 8}},
      {"8 queued, a validation", {}, 8, false, kOther, 0, std::nullopt},
      {"7 queued", {}, 7, false, kOther, 1, std::nullopt},
      {"100 frames in debt, 28 reserved",
       {.debt_frames = 100, .reservations = 28},
       0,
       false,
       kOther,
       1,
       BudgetLimit{"units", 128}},
      {"100 frames in debt, 27 reserved", {.debt_frames = 100, .reservations = 27}, 0, false, kOther, 1, std::nullopt},
      {"the key within its allowance",
       {.key_debt = 60'000, .key_reserve = 30'000},
       0,
       true,
       kKey,
       10'000,
       std::nullopt},
      {"the key a byte past its allowance",
       {.key_debt = 60'000, .key_reserve = 30'000},
       0,
       true,
       kKey,
       10'001,
       BudgetLimit{"key-allowance", 100'000}},
      {"the key beside a full repair cap",
       {.key_debt = 60'000, .key_reserve = 30'000, .other_debt = 262'144},
       0,
       true,
       kKey,
       10'000,
       std::nullopt},
      {"other repair at the cap",
       {.other_debt = 200'000, .other_reserve = 60'000},
       0,
       false,
       kOther,
       2'144,
       std::nullopt},
      {"other repair a byte past the cap",
       {.other_debt = 200'000, .other_reserve = 60'000},
       0,
       false,
       kOther,
       2'145,
       BudgetLimit{"repair-cap", 262'144}},
      {"the key's bytes leave the cap to others",
       {.key_debt = 60'000, .key_reserve = 30'000, .other_debt = 200'000, .other_reserve = 60'000},
       0,
       true,
       kOther,
       2'144,
       std::nullopt},
      {"the ordinary backlog full",
       {.ordinary = 200'000},
       0,
       false,
       kOther,
       62'145,
       BudgetLimit{"ordinary-backlog", 262'144}},
      {"the ordinary backlog just fits", {.ordinary = 200'000}, 0, false, kOther, 62'144, std::nullopt},
  };
  // Every row builds its own budget, so nothing reserved or charged in one case carries into the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RepairBudget budget = fill(c.books);
    const std::optional<HandedKey> key = c.key_in_delivery ? std::optional(delivered) : std::nullopt;
    EXPECT_EQ(budget.limit(c.ticket, c.cost, c.queued, key), c.limit);
    const BudgetSnapshot s = budget.snapshot(c.ticket, c.cost, c.queued, key);
    // `snapshot` has to name the same limit that `limit` returned, or "none" where the request
    // fits.
    EXPECT_EQ(s.limiting, c.limit ? c.limit->name : std::string_view("none"));
    // The allowance is reported only when the request is for the delivered key itself. A request
    // for `kOther` shows 0 even while a key is in delivery.
    const bool keys = c.key_in_delivery && c.ticket == kKey;
    // A request that fits still reports a limit: the key's 100,000 for the key, otherwise 262,144.
    EXPECT_EQ(s.limit, c.limit ? c.limit->limit : (keys ? 100'000 : kDefaultBacklogCap));
    EXPECT_EQ(s.key_allowance_bytes, keys ? 100'000u : 0u);
  }
}

TEST(RepairBudget, WrittenBytesMoveFromReservedToTheFramesOneDebt) {
  RepairBudget budget;
  int stamps = 0;
  const std::function<Instant()> now = [&] {
    ++stamps;
    return Instant(1h);
  };
  budget.reserve(7, 3'000);
  // Two charges of 1,000 against the 3,000 reserved leave 1,000 reserved and 2,000 in debt, under
  // one entry because both are for frame 7.
  budget.charge(7, 1'000, now);
  budget.charge(7, 1'000, now);
  EXPECT_EQ(budget.books(0),
            (RepairBooks{.reserved_count = 1, .reserved_bytes = 1'000, .debt_bytes = 2'000, .debt_entries = 1}));
  EXPECT_EQ(stamps, 1) << "a frame's debt is stamped when it is first written";
  // Settling passes the 1,000 still reserved, not the 3,000 first admitted. The reservation and
  // its count go, while the debt stays until the frame is acknowledged.
  budget.settle(7, 1'000);
  EXPECT_EQ(budget.books(0), (RepairBooks{.debt_bytes = 2'000, .debt_entries = 1}));
  budget.drop_acknowledged(7);
  EXPECT_EQ(budget.books(0), RepairBooks{});
}

}  // namespace
}  // namespace tavric_host::dc_repair

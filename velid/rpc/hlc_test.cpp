/*
 * Checks stamping, stripping, parsing and merging against an `Hlc` that starts at 1234 on a manual
 * clock, so the expected stamps are exact. The last test also swaps the global log receiver to
 * count warnings.
 */
#include "velid/rpc/hlc.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "velid-transport-core/hlc/testing/manual_clock.h"

namespace velid::rpc::hlc {
namespace {

using velid_transport_core::hlc::SenderWarnLimiter;
using velid_transport_core::hlc::testing::ManualClock;
using namespace std::chrono_literals;

// `physical` must stay declared before `hlc`, whose initializer reads it. The third argument is
// what `last()` returns until something is merged.
struct Clock {
  std::shared_ptr<ManualClock> physical = std::make_shared<ManualClock>();
  Hlc hlc{physical, 500ms, 1234};
};

TEST(CallClockTest, InjectReplacesInPlaceOrAppends) {
  Clock c;
  StreamHeader h;
  h.metadata_keys = {"a", "velid-hlc", "b"};
  h.metadata_values = {"1", "9", "2"};
  inject_request(h, c.hlc);
  EXPECT_EQ(h.metadata_keys, (std::vector<std::string>{"a", "velid-hlc", "b"}));
  EXPECT_EQ(h.metadata_values, (std::vector<std::string>{"1", "1234", "2"}));
  StreamHeader empty;
  inject_request(empty, c.hlc);
  EXPECT_EQ(empty.metadata_keys, (std::vector<std::string>{"velid-hlc"}));
  EXPECT_EQ(empty.metadata_values, (std::vector<std::string>{"1234"}));
}

TEST(CallClockTest, StampStatusBorrowsWithoutClock) {
  Clock c;
  const RpcStatus s{5, "m", {"k"}, {"v"}};
  std::optional<RpcStatus> copy;
  // Compares addresses, not values: without a clock the caller must get its own status back,
  // uncopied.
  EXPECT_EQ(&stamp_status(s, nullptr, copy), &s);
  EXPECT_FALSE(copy.has_value());
  const RpcStatus& out = stamp_status(s, &c.hlc, copy);
  EXPECT_EQ(out, (RpcStatus{5, "m", {"k", "velid-hlc"}, {"v", "1234"}}));
  EXPECT_EQ(stamped(s, nullptr), s);
  EXPECT_EQ(stamped(s, &c.hlc), out);
}

TEST(CallClockTest, TakeStatusKeepsPlainPairsAndTheFirstGoodStamp) {
  RpcStatus s{5, "m", {"a", "velid-hlc", "velid-hlc", "b", "velid-hlc"}, {"1", "x", "42", "2", "7"}};
  // "x" does not parse, so 42 is the first good stamp; 7 is ignored but still removed.
  EXPECT_EQ(take_status(s), 42U);
  EXPECT_EQ(s.detail_keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.detail_values, (std::vector<std::string>{"1", "2"}));
  // Without a stamp nothing changes, even lists of unequal length.
  RpcStatus plain{5, "m", {"a", "b"}, {"1"}};
  EXPECT_EQ(take_status(plain), std::nullopt);
  EXPECT_EQ(plain.detail_keys.size(), 2U);
  // With one, the surplus key goes.
  RpcStatus uneven{5, "m", {"velid-hlc", "a", "b"}, {"3", "1"}};
  EXPECT_EQ(take_status(uneven), 3U);
  EXPECT_EQ(uneven.detail_keys, (std::vector<std::string>{"a"}));
}

TEST(CallClockTest, StampValues) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // The two 20-digit values sit on either side of the 64-bit limit, and "++1" shows that only one
  // sign is stripped.
  for (const Case& c :
       {Case{"42", 42}, Case{"+42", 42}, Case{"0", 0}, Case{"18446744073709551615", UINT64_MAX},
        Case{"-1", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt}, Case{"4 2", std::nullopt},
        Case{"18446744073709551616", std::nullopt}, Case{"++1", std::nullopt}}) {
    EXPECT_EQ(parse_stamp(c.text), c.want) << c.text;
  }
}

TEST(CallClockTest, RefusedStampsWarnOncePerSenderPerMinute) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("velid=debug").value());
  Clock c;
  auto mono = std::make_shared<ManualClock>();
  // The limiter is local, so warnings elsewhere in the process cannot use up its allowance. Its
  // clock `mono` is never advanced, so the 60 seconds do not run out during the test.
  SenderWarnLimiter limiter(60s, 1024, mono);
  // The offset is in microseconds, 3,600 seconds or one hour ahead, which this clock refuses.
  const std::uint64_t far = c.physical->wall_micros() + 3'600'000'000ULL;
  observe(c.hlc, far, "peer-a", limiter);
  observe(c.hlc, far, "peer-a", limiter);
  observe(c.hlc, far, "peer-b", limiter);
  const auto events = log->events();
  // The receiver is reset before the `ASSERT_EQ` below, because a failing assertion returns from
  // the test and would leave the recorder installed.
  platform::log::testing::reset_global();
  // Three refusals give two events: the second from "peer-a" is silenced, while "peer-b" has its
  // own allowance.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].target, "velid::rpc::hlc");
  EXPECT_NE(events[0].payload.find("ignored a call's hybrid logical clock timestamp"), std::string::npos);
  EXPECT_NE(events[0].payload.find("peer-a"), std::string::npos);
  EXPECT_NE(events[1].payload.find("peer-b"), std::string::npos);
  EXPECT_EQ(c.hlc.last(), 1234U);  // nothing merged
  observe(c.hlc, 2000, "peer-a", limiter);
  // Only a lower bound is checked, since a merge may move the clock past the remote value.
  EXPECT_GE(c.hlc.last(), 2000U);
}

}  // namespace
}  // namespace velid::rpc::hlc

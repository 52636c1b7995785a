/*
 * Calls the query callbacks directly, with no peer connection, and checks what reaches the
 * receiving ends. A test creates a pair of callbacks and ends, plays the events the WebRTC stack
 * would raise, and reads the ends with non-waiting attempts. Only the relay test needs a runtime,
 * because it has to observe that a wait does not finish.
 */
#include "host/carriers/webdata_rtc/query_callbacks.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::webdata_rtc {
namespace {

namespace rt = platform::runtime;
using platform::webrtc::Candidate;
using platform::webrtc::CandidateType;
using platform::webrtc::datachannel::DataChannelMessage;

// Builds a text message of `size` copies of `fill`; distinct fills let a test tell which message
// got through.
DataChannelMessage text(std::size_t size, char fill = 'q') {
  return {.is_string = true, .bytes = platform::crypto::Bytes(size, static_cast<std::uint8_t>(fill))};
}

constexpr std::size_t kLimit = 16384;

TEST(QueryCallbacksTest, AcceptsOneTextOfAtMostTheLimitAtATime) {
  auto [callbacks, ends] = QueryCallbacks::create(kLimit);
  callbacks->message(text(kLimit + 1));
  EXPECT_TRUE(!ends.inbound.try_recv().has_value()) << "one byte past the limit is dropped";
  callbacks->message({.is_string = false, .bytes = platform::crypto::Bytes(4, 1)});
  // An empty binary message is refused for its type, not its size, and still counts as a drop.
  callbacks->message({.is_string = false, .bytes = {}});
  EXPECT_TRUE(!ends.inbound.try_recv().has_value()) << "binary is never delivered";

  callbacks->message(text(kLimit, 'a'));
  callbacks->message(text(3, 'b'));  // the first is still unread
  auto first = ends.inbound.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), kLimit);
  EXPECT_EQ(first->front(), 'a');
  EXPECT_TRUE(!ends.inbound.try_recv().has_value()) << "the second unread message is dropped";
  // One text over the limit, two binaries and one text that found the slot taken make 4.
  EXPECT_EQ(callbacks->dropped(), 4u);

  callbacks->message(text(7, 'c'));  // the slot is free again
  auto next = ends.inbound.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(std::string(next->begin(), next->end()), "ccccccc");
}

TEST(QueryCallbacksTest, AMessageAfterTheReaderWentIsDropped) {
  auto [callbacks, ends] = QueryCallbacks::create(kLimit);
  { auto gone = std::move(ends.inbound); }
  // With the receiver destroyed the slot can never be read, so the message counts as dropped
  // instead of failing the caller.
  callbacks->message(text(5));
  EXPECT_EQ(callbacks->dropped(), 1u);
}

TEST(QueryCallbacksTest, OpenFiresOnceAndCloseCancelsWithoutAnyQuery) {
  auto [callbacks, ends] = QueryCallbacks::create(kLimit);
  EXPECT_FALSE(ends.closed.is_cancelled());
  callbacks->opened();
  // The open signal is one-shot, so a repeated open event has to be harmless.
  callbacks->opened();
  EXPECT_TRUE(ends.opened.try_recv().has_value());
  callbacks->closed();
  EXPECT_TRUE(ends.closed.is_cancelled());
}

TEST(QueryCallbacksTest, ARelayCandidateWakesTheNotifierEvenBeforeAnyoneWaits) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto [callbacks, ends] = QueryCallbacks::create(kLimit);
  const auto relay = ends.relay;
  runtime.block_on([](std::shared_ptr<QueryCallbacks> cb, std::shared_ptr<rt::Notify> relay) -> rt::Task<void> {
    cb->candidate(Candidate{.type = CandidateType::host});
    cb->candidate(Candidate{.type = CandidateType::srflx});
    cb->candidate(std::nullopt);
    // Index 0 is the notifier and index 1 the sleep, so 1 means that no wake-up was stored.
    // Virtual time lets the second pass without a real wait.
    auto quiet = co_await rt::select_biased(relay->notified(), rt::sleep(std::chrono::seconds(1)));
    EXPECT_EQ(quiet.index(), 1u) << "only a relay candidate wakes it";

    cb->candidate(Candidate{.type = CandidateType::relay});
    // Nobody waits between these two calls, so both collapse into one stored wake-up: the first
    // wait below takes it and the next one times out.
    cb->candidate(Candidate{.type = CandidateType::relay});
    auto woken = co_await rt::select_biased(relay->notified(), rt::sleep(std::chrono::seconds(1)));
    EXPECT_EQ(woken.index(), 0u) << "the stored wake-up";
    auto again = co_await rt::select_biased(relay->notified(), rt::sleep(std::chrono::seconds(1)));
    EXPECT_EQ(again.index(), 1u) << "a second relay candidate adds nothing";
  }(callbacks, relay));
}

}  // namespace
}  // namespace tavric_host::webdata_rtc

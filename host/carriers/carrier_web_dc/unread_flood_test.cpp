// A viewer that keeps writing on a channel nobody on the host reads any more:
// what the host holds of it stays bounded while the flood runs, the session
// ends or lives on by the carrier's rules, and the channels still read keep
// delivering.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNREAD_FLOOD_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNREAD_FLOOD_SANITIZER_HEAP 1
#endif
#endif
#ifdef UNREAD_FLOOD_SANITIZER_HEAP
// The sanitizers' allocator answers it; g++ ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tavric_host::carrier_web_dc {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
using carrier::LanePriority;
using namespace std::chrono_literals;
using testing::FakeLink;

// Bytes the process holds on its heap now. A sanitizer keeps the heap
// itself (freed blocks wait in its quarantine), so its own count is the one
// that says what is live.
std::size_t heap_bytes() {
#ifdef UNREAD_FLOOD_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// 2,000 messages just under the carrier's cap: about 120 MB, a hundred
// times what any bound below lets the host keep.
constexpr std::size_t kFloodMessages = 2000;
constexpr std::size_t kFloodBytes = 60'000;

enum class Flooded : std::uint8_t {
  control_reader_dropped,  // the session took "control", then dropped its reader
  bulk_reader_dropped,     // the same for "bulk"
  bulk_never_taken,        // the session never took "bulk": its queue holds what comes
  label_left_alone,        // a label the carrier does not take: the channel registry holds it
};

struct FloodCase {
  const char* what;
  Flooded flooded;
  // What the host may hold of the flood at any moment, over what it held before.
  std::size_t held_at_most;
  // The session's end, if the flood ends it.
  std::optional<std::string_view> reason;
};

rt::Task<std::size_t> read_message(DcReader& reader) {
  std::vector<std::uint8_t> buf(70000);
  auto n = co_await reader.read(buf);
  co_return n.value_or(0);
}

TEST(UnreadFlood, AChannelWhoseReaderHasGoneHoldsLittleAndTheOthersDeliver) {
  constexpr std::size_t kSlack = std::size_t{2} << 20;
  const FloodCase cases[] = {
      {"control, its reader dropped", Flooded::control_reader_dropped, kSlack, std::nullopt},
      {"bulk, its reader dropped", Flooded::bulk_reader_dropped, kSlack, std::nullopt},
      {"a label the carrier leaves alone", Flooded::label_left_alone,
       web::datachannel::RegistryConfig{}.max_unread_bytes + kSlack, std::nullopt},
      {"bulk, never taken by the session", Flooded::bulk_never_taken, kInboundCapacity * kFloodBytes + kSlack,
       kReasonOverflow},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::log::testing::ScopedCapture logs("info");
    auto runtime = rt::Runtime::virtual_time();
    runtime.block_on([&c]() -> rt::Task<void> {
      auto link = std::make_shared<FakeLink>();
      auto carrier = WebRtcCarrier::build(link, std::nullopt, false);
      const auto control = link->open("control");
      const auto bulk = link->open("bulk");
      std::optional<std::pair<DcWriter, DcReader>> control_pair;
      std::optional<std::pair<DcWriter, DcReader>> bulk_pair;
      if (auto got = co_await carrier->accept_bi(LanePriority::Control)) control_pair.emplace(std::move(*got));
      if (c.flooded != Flooded::bulk_never_taken) {
        if (auto got = co_await carrier->accept_bi(LanePriority::Bulk)) bulk_pair.emplace(std::move(*got));
      }
      if (!control_pair || (c.flooded != Flooded::bulk_never_taken && !bulk_pair)) {
        ADD_FAILURE() << "the session's channels were not handed over";
        co_return;
      }
      std::uint16_t target = 0;
      switch (c.flooded) {
        case Flooded::control_reader_dropped:
          control_pair.reset();
          target = control;
          break;
        case Flooded::bulk_reader_dropped:
          bulk_pair.reset();
          target = bulk;
          break;
        case Flooded::bulk_never_taken: target = bulk; break;
        case Flooded::label_left_alone: target = link->open("clipboard"); break;
      }
      co_await rt::sleep(1ms);

      const std::size_t before = heap_bytes();
      std::size_t peak = 0;
      for (std::size_t i = 0; i < kFloodMessages; ++i) {
        link->message(target, web::Bytes(kFloodBytes, static_cast<std::uint8_t>(i)));
        if (i % 50 == 0) peak = std::max(peak, heap_bytes());
      }
      co_await rt::sleep(1ms);  // the closes and bridges the flood started run
      peak = std::max(peak, heap_bytes());
      EXPECT_LE(peak - std::min(peak, before), c.held_at_most);
      EXPECT_EQ(carrier->closed_signal()->reason(),
                c.reason ? std::optional<std::string>(std::string(*c.reason)) : std::nullopt);

      if (c.reason) {
        EXPECT_EQ(link->closes.load(), 1) << "one close, however many messages follow the first full queue";
        co_return;
      }
      EXPECT_EQ(link->closes.load(), 0);
      if (c.flooded == Flooded::label_left_alone) {
        const auto stats = link->stats();
        EXPECT_LE(stats.unread_bytes_held, web::datachannel::RegistryConfig{}.max_unread_bytes);
        EXPECT_GT(stats.unread_messages_dropped, 0U);
      }
      // The channels the session still reads carry on, in order.
      for (auto* pair : {&control_pair, &bulk_pair}) {
        if (!*pair) continue;
        const std::uint16_t stream = pair == &control_pair ? control : bulk;
        link->message(stream, web::Bytes(7, 1));
        link->message(stream, web::Bytes(9, 2));
        EXPECT_EQ(co_await read_message((*pair)->second), 7U);
        EXPECT_EQ(co_await read_message((*pair)->second), 9U);
      }
    }());
    if (c.reason) {
      EXPECT_EQ(logs.count("inbound datachannel queue full"), 1U);
      EXPECT_TRUE(logs.has("webrtc: transport closed", *c.reason));
    }
  }
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc

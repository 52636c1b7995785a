// Per reported packet: the send ledger's `observe` beside the controller's
// TransportFeedbackAdapter given the same writes and the same feedback (100
// packets a feedback, one lost in ten). Per frame: FlexFEC-03 parity of a
// 512-original frame (four parities a block) beside a bare XOR of exactly
// the bytes the parities cover. Only the measured call is timed.
//
//   build/release/bench/native_send_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "googcc/native/feedback/transport_feedback.h"
#include "googcc/native/feedback/transport_feedback_adapter.h"
#include "host/policy/native_fec/parity.h"
#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/webrtc/rtcp/packet.h"

namespace {

namespace nrf = tavric_host::native_rtp_feedback;
namespace fec = tavric_host::native_fec;
using Clock = std::chrono::steady_clock;

// Also the sequence step of each iteration and the item count it reports, so items per second
// reads as packets per second.
constexpr int kPerFeedback = 100;

// Takes a packet's position in its feedback, not its sequence number: positions 7, 17, up to 97
// are lost, ten in a hundred. Both feedback benchmarks call it, so they see the same loss pattern.
bool lost(int i) { return i % 10 == 7; }

void BM_LedgerObserve(benchmark::State& state) {
  nrf::SendBook book(nrf::Instant(std::chrono::hours(1)));
  nrf::DeliveryWindow window;
  nrf::Instant now = nrf::Instant(std::chrono::hours(1));
  std::uint16_t seq = 0;
  std::uint8_t count = 0;
  std::int32_t reference = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    platform::webrtc::rtcp::TransportFeedback f{
        .base_sequence = seq, .reference_time = reference, .feedback_count = count++};
    for (int i = 0; i < kPerFeedback; ++i) {
      // Every packet is entered in the book, the lost ones too; loss shows up only in the
      // feedback's statuses.
      book.sent(now, static_cast<std::uint16_t>(seq + i), nrf::PhysicalClass::Original, false, 1200);
      now += std::chrono::microseconds(500);
      const bool is_lost = lost(i);
      f.statuses.push_back(is_lost ? platform::webrtc::rtcp::PacketStatus::not_received
                                   : platform::webrtc::rtcp::PacketStatus::small_delta);
      // Only a received packet gets a delta, so a feedback holds 100 statuses but 90 deltas,
      // matched up by order.
      if (!is_lost) f.deltas.push_back(2);
    }
    // The cast keeps the wrap at 65536 explicit: after 655 iterations seq is 65500, and the next
    // step gives 65600 - 65536 = 64.
    seq = static_cast<std::uint16_t>(seq + kPerFeedback);
    reference += 1;
    const auto start = Clock::now();
    // The clock already stands one 500 µs step past the last send, so the feedback arrives 20.5 ms
    // after it.
    book.observe(f, now + std::chrono::milliseconds(20), window);
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    // Empties the window outside the timed span so it doesn't grow for the whole run. count was
    // already raised when the feedback was built, so this happens after the 10th, 20th and so on;
    // when count wraps from 255 to 0 it also happens, six iterations after 250.
    if (count % 10 == 0) benchmark::DoNotOptimize(window.take_all(now));
  }
  state.SetItemsProcessed(state.iterations() * kPerFeedback);
}
BENCHMARK(BM_LedgerObserve)->UseManualTime();

void BM_AdapterFeedback(benchmark::State& state) {
  webrtc::TransportFeedbackAdapter adapter;
  webrtc::Timestamp now = webrtc::Timestamp::Millis(10'000);
  std::uint16_t seq = 0;
  std::uint16_t rtp_seq = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    webrtc::rtcp::TransportFeedback f;
    // The base must be set before packets are added, since arrivals are stored relative to it.
    f.SetBase(seq, now);
    for (int i = 0; i < kPerFeedback; ++i) {
      webrtc::RtpPacketToSend packet;
      packet.SetSsrc(0x1000);
      packet.SetSequenceNumber(rtp_seq++);
      packet.SetPayloadSize(1200 - 12);
      packet.set_packet_type(webrtc::RtpPacketMediaType::kVideo);
      // One number ties together the packet, its sent report and its arrival; the adapter matches
      // feedback to sends by it.
      const auto transport_seq = static_cast<std::uint16_t>(seq + i);
      packet.set_transport_sequence_number(transport_seq);
      adapter.AddPacket(packet, webrtc::PacedPacketInfo(), 44, now);
      adapter.ProcessSentPacket(webrtc::SentPacketInfo(transport_seq, now.ms()));
      // A lost packet is simply left out, which leaves a gap in the sequence. Arrivals run up to
      // 500 × 99 µs = 49.5 ms after now, just under the 50 ms the clock moves before the feedback
      // is processed.
      if (!lost(i)) f.AddReceivedPacket(transport_seq, now + webrtc::TimeDelta::Micros(500 * i));
    }
    seq = static_cast<std::uint16_t>(seq + kPerFeedback);
    now += webrtc::TimeDelta::Millis(50);
    const auto start = Clock::now();
    auto result = adapter.ProcessTransportFeedback(f, now);
    const auto end = Clock::now();
    benchmark::DoNotOptimize(result);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kPerFeedback);
}
BENCHMARK(BM_AdapterFeedback)->UseManualTime();

std::vector<fec::Packet> frame_of(std::size_t n) {
  std::vector<fec::Packet> out;
  for (std::size_t i = 0; i < n; ++i) {
    fec::Packet p(1200);
    p[0] = 0x80;
    p[1] = 98;
    p[2] = static_cast<std::uint8_t>(i >> 8);
    p[3] = static_cast<std::uint8_t>(i);
    p[8] = 0x12;
    // The pattern varies by offset and by packet, but i counts modulo 256 here: packets 0 and 256
    // share these bytes and differ in the sequence number at bytes 2 and 3, where 300 is stored as
    // 1, 44.
    for (std::size_t b = 12; b < p.size(); ++b) p[b] = static_cast<std::uint8_t>(b * 31 + i);
    out.push_back(std::move(p));
  }
  return out;
}

void BM_Parity512(benchmark::State& state) {
  const auto originals = frame_of(512);
  for (auto _ : state) {      // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto copies = originals;  // push takes each original; not timed
    // A new generator for each iteration, made before the clock starts, so no state carries over
    // from the previous frame.
    fec::BlockGenerator generator(false);
    std::size_t parities = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < copies.size(); ++i) {
      // The flag is true only for packet 511, marking the end of the frame. Moving an element out
      // leaves copies.size() unchanged, so the test holds on every pass.
      parities += generator.push(std::move(copies[i]), i + 1 == copies.size())->size();
    }
    const auto end = Clock::now();
    benchmark::DoNotOptimize(parities);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_Parity512)->UseManualTime();

void BM_BareXor512(benchmark::State& state) {
  const auto originals = frame_of(512);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto copies = originals;
    std::size_t parities = 0;
    const auto start = Clock::now();
    for (std::size_t block = 0; block < copies.size(); block += fec::kBlockOriginals) {
      // The last block may be shorter than the rest, so its positions are computed for the
      // originals that remain.
      const std::size_t n = std::min(fec::kBlockOriginals, copies.size() - block);
      for (const auto& positions : fec::parity_positions(n, false)) {
        // Starts at zero because XOR with zero leaves the first packet's bytes as they are. Only
        // the first 1200 bytes are written. This allocation, like the call to parity_positions,
        // falls within the timed span.
        std::vector<std::uint8_t> out(1200 + 8, 0);
        for (const std::size_t p : positions) {
          // Positions count from 1 within the block, hence the - 1: position 1 of the block at 0
          // is copies[0].
          const auto& m = copies[block + p - 1];
          for (std::size_t b = 0; b < m.size(); ++b) out[b] ^= m[b];
        }
        // Only the count is used later, so without this the compiler could drop the XOR loop.
        benchmark::DoNotOptimize(out.data());
        parities += 1;
      }
    }
    const auto end = Clock::now();
    benchmark::DoNotOptimize(parities);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_BareXor512)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

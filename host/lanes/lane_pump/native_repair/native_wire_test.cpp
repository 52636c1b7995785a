/*
 * Checks number reservation, the exact wire bytes of the tail and RTX packets, the sentinel
 * schedule and the switch rules. Instants are passed in by hand, so no test waits on a clock. The
 * packet tests build their originals with media, whose header extension and fixed timestamp and
 * SSRC show which fields a derived packet copies and which it drops.
 */
#include "host/lanes/lane_pump/native_repair/native_wire.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime/panic.h"
#include "platform/runtime/testing/panic_capture.h"

namespace tavric_host::lane_pump::native_wire {
namespace {

using namespace std::chrono_literals;

rtp::Packet media(std::uint16_t seq, bool marker, std::vector<std::uint8_t> payload) {
  rtp::Packet p;
  p.header = {
      .marker = marker, .payload_type = 112, .sequence_number = seq, .timestamp = 0x11223344, .ssrc = 0xAABBCCDD};
  EXPECT_TRUE(p.header.set_extension(3, std::vector<std::uint8_t>{1, 2, 3}));
  p.payload = rtp::share(std::move(payload));
  return p;
}

TEST(NativeMediaSequence, ReservedTailIsTakenByTheNextMediaPacketOrCommitted) {
  NativeMediaSequence seq(rtp::Sequencer::starting_at(100));
  EXPECT_EQ(seq.next_sequence_number(), 100);
  // Twice without a commit: one number, the counter does not move.
  EXPECT_EQ(seq.reserve_tail(), 101);
  EXPECT_EQ(seq.reserve_tail(), 101);
  // An unused reservation goes to the next media packet: no gap.
  NativeMediaSequence packetizer = seq.clone();
  // The clone shares the pending slot, so its draw also clears the reservation made through seq.
  EXPECT_EQ(packetizer.next_sequence_number(), 101);
  EXPECT_FALSE(seq.pending_tail());
  EXPECT_EQ(seq.next_sequence_number(), 102);
  // A committed tail is spent; media goes on after it.
  EXPECT_EQ(seq.reserve_tail(), 103);
  seq.commit_tail(103);
  EXPECT_EQ(seq.next_sequence_number(), 104);
}

TEST(NativeMediaSequence, RollOverCountOfAPendingTailIsTheOneReadBeforeIt) {
  NativeMediaSequence seq(rtp::Sequencer::starting_at(65535));
  EXPECT_EQ(seq.next_sequence_number(), 65535);
  // Nothing is held here, so this is the counter's own count after 65535 and before the wrap.
  const std::uint64_t before = seq.roll_over_count();
  EXPECT_EQ(seq.reserve_tail(), 0);  // wrapped
  EXPECT_EQ(seq.roll_over_count(), before);
  seq.commit_tail(0);
  // With the slot empty the counter's own count shows again, one higher because drawing 0 wrapped
  // it.
  EXPECT_EQ(seq.roll_over_count(), before + 1);
}

TEST(NativeMediaSequence, CommittingAnotherNumberIsABrokenInvariant) {
  // Has to outlive the calls below, which expect each panic to arrive as an exception.
  platform::runtime::testing::PanicCapture capture;
  NativeMediaSequence seq(rtp::Sequencer::starting_at(7));
  // Nothing is reserved yet, so even the number that is due next is refused.
  EXPECT_THROW(seq.commit_tail(7), platform::runtime::Panic);
  (void)seq.reserve_tail();
  // The slot now holds 7, so this fails on the mismatch and not on an empty slot.
  EXPECT_THROW(seq.commit_tail(8), platform::runtime::Panic);
}

TEST(NativeWire, KeyTailPadIsSixteenBytes) {
  const rtp::Packet last = media(500, true, {9, 9, 9});
  const auto wire = tail_padding_packet(last, 112, 0xBEEF).marshal();
  ASSERT_TRUE(wire);
  // 0xA0 is version 2 with the padding bit and no extension bit. The second byte is plain 112
  // although the last packet has its marker set, and none of its 9s appear.
  const std::vector<std::uint8_t> want{0xA0, 112,  0xBE, 0xEF, 0x11, 0x22, 0x33, 0x44,
                                       0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x00, 0x04};
  EXPECT_EQ(*wire, want);
  EXPECT_EQ(tail_wire_bytes(64), 68u);
}

TEST(NativeWire, RtxRepairCarriesTheOriginalNumberThenItsPayload) {
  // The marker shares a byte with the payload type on the wire, so both values are tried.
  for (const bool marker : {false, true}) {
    const rtp::Packet original = media(0x1234, marker, {1, 2, 3, 4, 5});
    const rtp::Packet rtx = rtx_repair_packet(original, {.ssrc = 0x01020304, .payload_type = 113}, 77);
    const auto body = rtx.payload_view();
    ASSERT_EQ(body.size(), original.payload_view().size() + 2);
    EXPECT_EQ(body[0], 0x12);
    EXPECT_EQ(body[1], 0x34);
    // Skips the two bytes that hold the original sequence number.
    EXPECT_TRUE(std::equal(body.begin() + 2, body.end(), original.payload_view().begin()));
    EXPECT_EQ(rtx.header.marker, marker);
    EXPECT_EQ(rtx.header.payload_type, 113);
    EXPECT_EQ(rtx.header.sequence_number, 77);
    EXPECT_EQ(rtx.header.timestamp, original.header.timestamp);
    EXPECT_EQ(rtx.header.ssrc, 0x01020304u);
    EXPECT_TRUE(rtx.header.extensions.empty());
    auto wire = rtx.marshal();
    ASSERT_TRUE(wire);
    EXPECT_EQ((*wire)[0], 0x80);  // version 2, no padding, no extension, no CSRC
    EXPECT_EQ((*wire)[1], (marker ? 0x80 : 0x00) | 113);
    // The fixed header takes 12 bytes and the body 2 + 5 = 7, so the packet has 19; the original's
    // extension adds nothing.
    EXPECT_EQ(wire->size(), 12 + body.size());
  }
}

TEST(NativeWire, RtxCounterStartsFromTheFirstCallerAndWraps) {
  RtxCounter counter;
  // The first draw continues from the caller's own last number, so 65535 leads to 0 through the
  // wrap.
  std::uint16_t last = 65535;
  EXPECT_EQ(next_rtx_seq(counter, last), 0);
  EXPECT_EQ(last, 0);
  // A second writer of the session draws from the same counter.
  std::uint16_t other = 4000;
  // The counter is already running, so 4000 has no effect and the number after 0 comes out.
  EXPECT_EQ(next_rtx_seq(counter, other), 1);
  // last still holds 0, yet the draw gives 2, because the other writer took 1.
  EXPECT_EQ(next_rtx_seq(counter, last), 2);
}

TEST(NativeTailSentinelState, FirstKeyArmsOnceIdleTailsWriteTwice) {
  NativeTailSentinelState state;
  const auto t0 = platform::runtime::Instant{} + 10s;
  // remaining keeps its default of 1, so this sentinel stands for a single write, due at the
  // instant given here.
  EXPECT_TRUE(state.arm({.due = t0 + 1s, .fid = 1}));
  auto first = state.take();
  ASSERT_TRUE(first);
  state.written(*first, t0 + 1s);  // remaining 1: done
  EXPECT_FALSE(state.pending());
  // A second first-key arm is refused even after the first was written.
  EXPECT_FALSE(state.arm({.due = t0 + 2s, .fid = 2}));
  EXPECT_FALSE(state.pending());
  state.arm_idle({.fid = 3}, t0);
  ASSERT_TRUE(state.pending());
  EXPECT_EQ(state.pending()->due, t0 + 100ms);
  EXPECT_EQ(state.pending()->remaining, 2);
  auto idle = state.take();
  // The repeat is counted from the instant passed in, not from when the sentinel was armed: 100 ms
  // + 150 ms gives the 250 ms expected below.
  state.written(*idle, t0 + 100ms);
  ASSERT_TRUE(state.pending());
  EXPECT_EQ(state.pending()->remaining, 1);
  EXPECT_EQ(state.pending()->due, t0 + 250ms);
  // The second write finds remaining at 1 and schedules nothing more.
  state.written(*state.take(), t0 + 250ms);
  EXPECT_FALSE(state.pending());
  EXPECT_TRUE(state.first_key_armed());
}

TEST(NativeWire, SwitchRules) {
  // The two rules differ only in the unset row. The row with "11" shows that starting with "1" is
  // not enough.
  struct Case {
    std::optional<std::string> value;
    bool default_on, only_one;
  } cases[] = {{std::nullopt, true, false}, {"1", true, true},      {"0", false, false},
               {"", false, false},          {"true", false, false}, {"11", false, false}};
  for (const auto& c : cases) {
    const auto v = platform::env::Value::of(c.value);
    EXPECT_EQ(on_unless_other(v), c.default_on) << c.value.value_or("<unset>");
    EXPECT_EQ(on_only_one(v), c.only_one) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_wire

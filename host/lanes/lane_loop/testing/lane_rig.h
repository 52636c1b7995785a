// A lane loop on an in-memory stream, for tests and benchmarks: a broadcast
// of synthetic base units, a gate that records key requests, and a ledger
// whose lane view is what the stream's reader has received so far.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/lanes/lane_loop/lane_loop.h"
#include "host/lanes/lane_loop/testing/memory_uni.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/media/video_au/base_au.h"
#include "host/media/wire/lane_frame.h"
#include "platform/runtime/broadcast.h"

namespace tavric_host::lane_loop::testing {

// One message of the lane wire as a reader sees it.
struct SeenFrame {
  std::uint8_t kind = 0;
  std::uint32_t fid = 0;
  std::size_t size = 0;
};

struct ParsedStream {
  std::vector<SeenFrame> frames;
  std::size_t tail = 0;    // bytes of a frame not yet complete
  bool malformed = false;  // an unknown kind or an impossible length
};

// Reads back-to-back [kind][len u32 BE][body] messages.
inline ParsedStream parse_lane_stream(std::span<const std::uint8_t> bytes) {
  ParsedStream out;
  std::size_t at = 0;
  while (bytes.size() - at >= 5) {
    const std::uint8_t kind = bytes[at];
    const std::uint32_t len = (std::uint32_t{bytes[at + 1]} << 24) | (std::uint32_t{bytes[at + 2]} << 16) |
                              (std::uint32_t{bytes[at + 3]} << 8) | bytes[at + 4];
    const bool video = kind == wire::KIND_KEY || kind == wire::KIND_DELTA || kind == wire::KIND_RKEY;
    if (kind > wire::KIND_PROBE || (video && len < 12) || len > (64u << 20)) {
      out.malformed = true;
      return out;
    }
    if (bytes.size() - at - 5 < len) break;
    SeenFrame f{kind, 0, 5 + std::size_t{len}};
    if (video) {
      f.fid = (std::uint32_t{bytes[at + 5]} << 24) | (std::uint32_t{bytes[at + 6]} << 16) |
              (std::uint32_t{bytes[at + 7]} << 8) | bytes[at + 8];
    }
    out.frames.push_back(f);
    at += f.size;
  }
  out.tail = bytes.size() - at;
  return out;
}

inline video_au::BaseAu synthetic_unit(std::uint8_t kind, std::uint32_t fid, std::size_t bytes,
                                       std::uint64_t src_gen = 1) {
  video_au::BaseAu au;
  au.kind = kind;
  au.fid = fid;
  au.src_gen = src_gen;
  au.ts_us = 1'000'000 + std::uint64_t{fid} * 16'667;
  au.codec = "avc1.42e01f";
  au.width = 640;
  au.height = 360;
  au.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>(bytes, static_cast<std::uint8_t>(fid)));
  return au;
}

// A ledger whose view acknowledges every video unit the reader received;
// a test's own ledger may derive from it to change the view.
class StreamLedger : public lane_queue::LaneLedger {
 public:
  explicit StreamLedger(std::shared_ptr<MemoryUniState> stream) : stream_(std::move(stream)) {}
  void count_ingested() override {}
  void count_discarded(std::uint64_t) override {}
  void note_congestion() override {}
  lane_queue::LaneView lane_view(std::uint64_t) override {
    lane_queue::LaneView v;
    if (!acks) return v;
    const ParsedStream seen = parse_lane_stream(stream_->received);
    for (const auto& f : seen.frames) {
      if (f.kind == wire::KIND_KEY || f.kind == wire::KIND_DELTA || f.kind == wire::KIND_RKEY) v.rfid = f.fid;
    }
    v.dfid = v.rfid;
    v.feedback_mark = seen.frames.size();
    return v;
  }
  void begin_key_delivery(std::uint32_t) override {}
  void write_off_units(const std::vector<std::pair<std::uint32_t, std::uint64_t>>&, std::uint64_t) override {}
  void write_off(std::uint32_t, std::uint64_t) override {}
  void close_pending_handoff(std::uint64_t) override {}
  void record_handed_after_ingest(std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t, bool) override {}
  void note_handed_full_key(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t) override {}
  void note_abandoned_successor(std::uint64_t, std::uint32_t, std::uint64_t) override {}

  bool acks = true;

 private:
  std::shared_ptr<MemoryUniState> stream_;
};

// The lane's inputs over one in-memory stream; `tx` feeds it.
struct LaneRig {
  std::shared_ptr<MemoryUniState> stream = std::make_shared<MemoryUniState>();
  std::shared_ptr<MemoryUniWriter> writer = std::make_shared<MemoryUniWriter>(stream);
  std::shared_ptr<lane_queue::testing::FakeGate> gate = std::make_shared<lane_queue::testing::FakeGate>();
  std::shared_ptr<StopSignal> stop = StopSignal::create();
  std::shared_ptr<StreamLedger> ledger = std::make_shared<StreamLedger>(stream);
  std::optional<platform::runtime::broadcast::Sender<video_au::BaseAu>> tx;

  LaneInputs<MemoryUniWriter> inputs(std::size_t capacity = 4) {
    auto [sender, receiver] = platform::runtime::broadcast::channel<video_au::BaseAu>(capacity);
    tx.emplace(std::move(sender));
    LaneInputs<MemoryUniWriter> in(std::move(receiver));
    in.id = {0, 1};
    in.ledger = ledger;
    in.writer = writer;
    in.gate = gate;
    in.stop = stop;
    in.trace_on = false;
    return in;
  }
};

}  // namespace tavric_host::lane_loop::testing

// Test harness of the release owner: the session's bracketed writer chain
// over a recording physical writer, on the runtime's virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "host/media/native_recovery_timeline/timeline.h"
#include "host/policy/native_googcc_release/owner.h"
#include "host/policy/native_googcc_wire/active.h"
#include "host/policy/native_rtp_feedback/physical_writer.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/media/media_engine.h"
#include "platform/webrtc/media/stages.h"

namespace tavric_host::native_googcc_release::testing {

namespace media = platform::webrtc::media;
namespace rtp = platform::webrtc::rtp;

// `Chain` negotiates this id and `media_packet` reserves its extension under it, so the two must
// agree.
inline constexpr std::uint8_t kTwccId = 3;

// `body` is held by value until `block_on` returns. A coroutine lambda keeps its captures in the
// closure object, so they stay alive for the whole run.
template <typename Body>
void run(Body body) {
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on(body());
}

// The wire: what reached it, with the class the write was accounted under.
struct Physical final : media::RtpWriter {
  struct Write {
    rtp::Packet packet;
    // Empty when no bracketed write was active as the packet arrived; `at_us` is then 0.
    std::optional<native_rtp_feedback::PhysicalClass> klass;
    std::uint64_t at_us = 0;
  };
  std::shared_ptr<native_googcc_wire::ActiveWrites> writes;
  std::chrono::microseconds delay{0};
  bool fail = false;
  std::mutex mutex;
  std::vector<Write> written;

  platform::runtime::Task<Result<std::size_t>> write(rtp::Packet packet) override {
    // The sleep comes before the context is read and the mutex taken, so the lock is not held
    // across a suspension and `at_us` is the time after the delay.
    if (delay.count() > 0) co_await platform::runtime::sleep(delay);
    std::shared_ptr<native_googcc_wire::Context> active = writes ? writes->active() : nullptr;
    std::lock_guard lock(mutex);
    // Recorded before `fail` is looked at, so refused writes count in `written` too.
    written.push_back(
        Write{packet, active ? active->physical_class : std::nullopt, active ? active->session.now() : 0});
    if (fail) co_return std::unexpected(error("socket refused"));
    // Ten bytes more than the marshalled size, so a test can tell the writer's answer from the
    // packet's own length.
    co_return packet.marshal_size() + 10;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return written.size();
  }
};

// One session's writer chain: the transport-wide sequence stamped, then the
// send ledger and the write bracket, then the wire.
struct Chain {
  std::shared_ptr<native_googcc_wire::ActiveWrites> writes = std::make_shared<native_googcc_wire::ActiveWrites>();
  std::shared_ptr<native_rtp_feedback::SendBookCell> book = std::make_shared<native_rtp_feedback::SendBookCell>();
  std::shared_ptr<Physical> physical = std::make_shared<Physical>();
  media::StageRegistry registry;
  std::shared_ptr<media::RtpWriter> video, rtx;

  Chain() {
    // The wire and the observer must share one `ActiveWrites`; otherwise `Physical` would not see
    // the class set by the bracket around its write.
    physical->writes = writes;
    // Added in the reverse of the write order given above: the observer sits nearer the wire and
    // sees packets already stamped.
    registry.add(std::make_shared<native_rtp_feedback::Observer>(book, writes));
    registry.add(std::make_shared<media::TransportWideSequenceStage>());
    const std::vector<media::NegotiatedExtension> twcc = {{kTwccId, std::string(media::kTransportWideCcUri)}};
    video = registry.bind_local_stream({"video/H264", 0xA, 96, 90'000, twcc}, physical);
    // The last two values name the video stream (SSRC 0xA, payload type 96) that this one repairs.
    // Both streams end in the same `physical`, so `written` holds their packets in one sequence.
    rtx = registry.bind_local_stream({"video/rtx", 0xB, 97, 90'000, twcc, 0xA, 96}, physical);
  }
};

inline rtp::Packet media_packet(std::uint16_t seq, std::size_t payload = 1'000, bool marker = false) {
  rtp::Packet p;
  // Payload type and SSRC are those of the video stream bound in `Chain`. The two zero bytes set
  // below hold room for the transport-wide sequence number.
  p.header = {.marker = marker, .payload_type = 96, .sequence_number = seq, .timestamp = 3'000, .ssrc = 0xA};
  (void)p.header.set_extension(kTwccId, std::vector<std::uint8_t>{0, 0});
  p.payload = rtp::share(rtp::Bytes(payload, 0x11));
  return p;
}

// Rows the owner recorded on its session's timeline.
struct Rows final : native_recovery_timeline::Timeline {
  struct Row {
    std::uint8_t channel = 0, kind = 0;
    std::vector<std::int64_t> values;
  };
  std::mutex mutex;
  std::vector<Row> rows;
  bool frozen = false;
  // The root is ignored, so rows of different roots end up in one list, in the order they were
  // recorded.
  void record(std::uint64_t, std::uint8_t channel, std::uint8_t code, std::span<const std::int64_t> values) override {
    std::lock_guard lock(mutex);
    rows.push_back(Row{channel, code, {values.begin(), values.end()}});
  }
  std::optional<std::int64_t> stamp(std::uint64_t, native_recovery_timeline::Instant) override { return 0; }
  // Only raises the flag; rows recorded afterwards are still kept, so a test can see them.
  void freeze(std::uint64_t) override {
    std::lock_guard lock(mutex);
    frozen = true;
  }
  // Answers copies taken under the lock, so the caller may read them while more rows are recorded.
  std::vector<Row> of(std::uint8_t channel, std::uint8_t kind) {
    std::lock_guard lock(mutex);
    std::vector<Row> out;
    for (const Row& r : rows) {
      if (r.channel == channel && r.kind == kind) out.push_back(r);
    }
    return out;
  }
};

}  // namespace tavric_host::native_googcc_release::testing

// The native pump's release-mode rig: a fake controller release that records
// each original it is handed and answers with a lease, tracks that record
// what is written, and a pump over them with the session's gate as a field.
// Shared by the release-mode tests and the key-tail, sentinel and quiet
// repair tests; its leases' common part (`TestLease`) by the handed-window
// pacer's too.
//
//   ReleaseRig rig;
//   auto pump = rig.make(/*with_release=*/true);
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/original_release.h"
#include "host/lanes/lane_pump/native_pump/testing/h264_unit.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_pump::testing {

namespace rtp = platform::webrtc::rtp;

constexpr std::uint32_t kStreamSsrc = 0x5151;

// What the controller's leases on written originals share in these tests:
// the packet's header and the controller's identity of it; abandoning one is
// a test failure, and a repair through one finds it retired.
class TestLease : public native_repair_history::OwnedLease {
 public:
  TestLease(const rtp::Header& header, std::uint64_t id) : header_(header), id_(id) {}
  std::uint32_t ssrc() const override { return header_.ssrc; }
  std::uint16_t sequence() const override { return header_.sequence_number; }
  std::uint32_t timestamp() const override { return header_.timestamp; }
  void abandon(std::string) override { ADD_FAILURE() << "lease " << id_ << " abandoned"; }
  std::uint64_t original_id() const override { return id_; }
  std::expected<std::int64_t, std::string> deadline(rt::Instant) const override { return 0; }
  rt::Task<std::expected<native_repair_history::RepairVerdict, std::string>> write_repair(
      native_repair_history::LeaseRepair) override {
    co_return native_repair_history::RepairRetired{};
  }

 private:
  rtp::Header header_;
  std::uint64_t id_;
};

// The controller's lease on a written original, as the release hands it over.
class HandedLease final : public TestLease {
 public:
  HandedLease(const rtp::Packet& p, std::uint64_t id, std::shared_ptr<std::vector<std::uint64_t>> retired)
      : TestLease(p.header, id), empty_(p.payload_view().empty()), retired_(std::move(retired)) {}
  rt::Task<std::expected<void, std::string>> retire(bool) override {
    retired_->push_back(original_id());
    co_return std::expected<void, std::string>{};
  }
  bool empty_padding() const override { return empty_; }

 private:
  bool empty_;
  std::shared_ptr<std::vector<std::uint64_t>> retired_;
};

// Writes every original it is handed, except the `discard_at`-th (1-based).
class FakeRelease final : public OriginalRelease {
 public:
  std::size_t discard_at = 0;
  // The `fail_at`-th write (1-based) fails.
  std::size_t fail_at = 0;
  bool installed = true;
  // Whether the receipt hands the controller's lease over to the history.
  bool hand_over = false;
  std::uint64_t identities = 0;
  std::map<std::uint16_t, std::uint64_t> identity_of;
  // The identities whose leases were retired, in order.
  std::shared_ptr<std::vector<std::uint64_t>> retired = std::make_shared<std::vector<std::uint64_t>>();
  std::vector<OriginalScope> scopes;
  std::vector<std::uint16_t> written;
  std::vector<rt::Instant> written_at;
  // The source-work quote each scope carried (0: none); dropped at the write.
  std::vector<std::uint64_t> quotes;
  bool active() const override { return installed; }
  rt::Task<std::expected<OriginalReceipt, PumpError>> write_original(OriginalScope scope,
                                                                     const rtp::Packet& packet) override {
    quotes.push_back(scope.work ? scope.work->cost() : 0);
    scope.work.reset();
    const auto check = scope.write_check;
    scopes.push_back(std::move(scope));
    if (scopes.size() == discard_at) co_return OriginalReceipt(OriginalDiscarded{});
    if (scopes.size() == fail_at) co_return std::unexpected(PumpError("binding generation retired"));
    if (check && !(*check)()) co_return OriginalReceipt(OriginalDiscarded{});
    written.push_back(packet.header.sequence_number);
    written_at.push_back(rt::now());
    if (!hand_over) co_return OriginalReceipt(OriginalWritten{packet});
    // As the track writes it: on the stream's SSRC, its lease handed over.
    rtp::Packet out = packet;
    out.header.ssrc = kStreamSsrc;
    identity_of[packet.header.sequence_number] = ++identities;
    auto lease = std::make_unique<HandedLease>(out, identities, retired);
    co_return OriginalReceipt(OriginalWritten{.packet = std::move(out), .lease = std::move(lease)});
  }
};

struct ReleaseTrack final : NativeRtpWriter {
  mutable int writes = 0;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet&) const override {
    ++writes;
    co_return std::expected<void, PumpError>{};
  }
};

struct TailTrackSeqs final : NativeRtpWriter {
  mutable std::vector<std::uint16_t> seqs;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet& p) const override {
    seqs.push_back(p.header.sequence_number);
    co_return std::expected<void, PumpError>{};
  }
};

inline video_au::BaseAu release_unit(std::size_t bytes, bool key, rt::Instant at, std::uint32_t fid) {
  return h264_unit({.bytes = bytes, .key = key, .at = at, .fid = fid});
}

struct ReleaseRig {
  std::pair<rt::broadcast::Sender<video_au::BaseAu>, rt::broadcast::Receiver<video_au::BaseAu>> ch =
      rt::broadcast::channel<video_au::BaseAu>(4);
  native_rtp_ingress::PacedIngress ingress{std::move(ch.second)};
  std::shared_ptr<FakeRelease> release = std::make_shared<FakeRelease>();
  std::shared_ptr<ReleaseTrack> track = std::make_shared<ReleaseTrack>();
  bool admits = true;
  int cleared = 0;
  std::unique_ptr<LocalPump> make(bool with_release) {
    LocalPumpDeps deps{
        .packetization = {.mtu = 1200, .codec = native_payload::NativeCodec::H264},
        .writer = track,
        .target_bps = [] { return 400'000U; },
        .overhead = {.media_header = 20, .third = 16, .fourth = 28},
        .admit = {.gate_admits = [this] { return admits; }, .clear_repair_history = [this] { ++cleared; }},
        .release = with_release ? release : nullptr};
    return LocalPump::create(std::move(deps), ingress).value();
  }
};

struct TailTrack final : NativeRtpWriter {
  mutable std::vector<rtp::Packet> sent;
  mutable std::vector<rt::Instant> sent_at;
  rt::Task<std::expected<void, PumpError>> write_packet(const rtp::Packet& p) const override {
    sent.push_back(p);
    sent_at.push_back(rt::now());
    co_return std::expected<void, PumpError>{};
  }
};

struct NullRtx final : platform::webrtc::media::RtpWriter {
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    co_return packet.marshal_size();
  }
};

}  // namespace tavric_host::lane_pump::native_pump::testing

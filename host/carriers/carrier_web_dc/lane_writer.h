// The writer of one outgoing lane of a WebRTC session: one data channel and
// what decides how the bytes written to it are admitted, paced, chunked,
// accounted and repaired. A write hands over one whole buffer and reports
// its full length once the buffer is on the channel, never a part of it.
//
//   auto w = DcWriter::chunked(channel, ident);     // a partially reliable lane: one lane frame a write
//   w.set_admission(adm); w.set_pacer(pacer, false); w.set_hints(hints); w.set_hooks(hooks);
//   w.prepare_media_write(plan);
//   auto n = co_await w.write(frame);               // KEY: the current INIT goes first
//   if (!n && media_write_retired(n.error())) auto receipt = w.abandon_inflight();
//   co_await w.shutdown();
//
// A chunked writer cuts each unit into chunks of 16,376 bytes behind an
// 8-byte header (16,348 behind 36 on repair-versioned lanes), puts the
// multistream envelope in front of every unit when the lane has an
// identity, and sends every chunk as one message; an unchunked writer
// (reliable lanes, control, bulk) sends the buffer as messages of at most
// 16,384 bytes. The send runs as a task of its own held by the writer, so a
// write call dropped before it completes leaves the send in the writer: the
// next call must pass the same buffer and reports its outcome.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_dc/admission.h"
#include "host/carriers/carrier_web_dc/lane_queue_probe.h"
#include "host/carriers/carrier_web_dc/lane_repair.h"
#include "host/carriers/carrier_web_dc/lane_send.h"
#include "host/carriers/carrier_web_dc/lane_wire.h"
#include "host/carriers/carrier_web_dc/pacer.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/carrier/lane_priority.h"
#include "host/media/carrier/media_write.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/wire/stream_init.h"
#include "host/viewer_feedback/dc_repair/lane_handle.h"
#include "host/viewer_feedback/feedback/guards.h"
#include "platform/runtime/task.h"

namespace tavric_host::carrier_web_dc {

// The lane's capacity profile: the INIT revision the writer's identities
// are taken under, the INIT's wire size the framing model reads, and the
// closed flag a lane failure sets. Closing (or dropping the last
// reference) wakes the session's policy once.
class CapacityProfile final : public FramingOwner {
 public:
  ~CapacityProfile() override { close(); }
  bool retired() const override { return closed_.load(std::memory_order_acquire); }
  std::uint64_t init_wire_bytes() const override { return init_wire_.load(std::memory_order_acquire); }

  void set_init_wire_bytes(std::uint64_t bytes) noexcept { init_wire_.store(bytes, std::memory_order_release); }
  // A new INIT was written: identities taken before no longer hold.
  void changed();
  void close();
  std::uint64_t revision() const noexcept { return revision_.load(std::memory_order_acquire); }
  // The first binding wins.
  void bind_feedback(const std::weak_ptr<AdmissionFeedback>& feedback);

  // True while `profile` lives, is not closed and still has the revision
  // it has now.
  static std::function<bool()> current_check(const std::shared_ptr<CapacityProfile>& profile);

 private:
  void wake() const;
  std::atomic<std::uint64_t> revision_{0};
  std::atomic<std::uint64_t> init_wire_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::optional<std::weak_ptr<AdmissionFeedback>> feedback_;
};

// One frame's capacity annotation (see DcWriter::capacity_annotation).
struct CapacityAnnotation {
  enum class UnitClass : std::uint16_t { BaseMedia = 0, EnhancementMedia = 1, CapacityProbe = 2 };
  std::optional<AnnotatedProfile> profile;                     // none for a probe frame
  std::optional<std::array<std::uint32_t, 3>> explicit_probe;  // the session's probe on this lane
  UnitClass unit_class = UnitClass::BaseMedia;
  std::uint16_t probe_seq = 0;  // probe frames
  std::uint32_t unit_word = 0;  // media frames: the unit header's first word
  std::shared_ptr<AdmissionFeedback> feedback;
  // True while the INIT, the admission's feedback and route and the
  // physical identity are all still those the annotation was made under.
  std::function<bool()> still_valid;
  std::function<bool()> profile_current;
  PhysicalIdentity physical;
  std::uint64_t payload_bytes = 0;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  bool base_key = false;  // a KEY on a base video lane
};

inline constexpr carrier::MediaWriteRetired kReceiptNotConsumed{"media retirement receipt not consumed"};

// A write that passes the enveloped, stamped units of one frame to the unit
// send path; exposed for the tests of the chunk tables.
struct UnitWrite {
  LaneIdentity identity;
  lane::Units units;
  std::optional<carrier::MediaWritePlan> plan;
  std::shared_ptr<LaneChannel> channel;
  std::shared_ptr<std::atomic<std::uint64_t>> paced_us;
  std::shared_ptr<std::array<std::atomic<std::uint64_t>, 2>> progress;  // handed, handed earlier
  std::shared_ptr<std::atomic<bool>> probe_flag;
  std::shared_ptr<AssociationAdmission> admission;
  std::shared_ptr<DcPacer> pacer;
  // Where an enhancement unit's lifetime reads the chroma target; none reads
  // no target.
  std::shared_ptr<const chain_api::ChainHints> hints;
  // The frame's capacity annotation: with the session's explicit probe the
  // write is registered with its book once committed, and a base key's
  // geometry is noted once every chunk is handed.
  std::optional<CapacityAnnotation> annotation;
  std::weak_ptr<RecoveryTransportHooks> hooks;
  bool with_hooks = false;
  std::shared_ptr<std::atomic<std::uint64_t>> backlog_bytes;
  bool repair_version = false;
  bool expedite = false;
  carrier::LanePriority priority = carrier::LanePriority::Video;
};

platform::runtime::Task<std::expected<void, carrier::LaneIoError>> send_units(UnitWrite w);

// One look at a chunked lane's outage observation: a hole the association
// found (taken), an outage forming whose holes are still to come
// (`pending`), or nothing to handle.
struct OutagePoll {
  enum class Kind : std::uint8_t { pending, nothing, hole };
  Kind kind = Kind::nothing;
  std::optional<platform::webrtc::peer_connection::OutageHole> hole;
};

class DcWriter {
 public:
  // Each write is one lane frame (a chunked lane cuts it into one unit).
  static constexpr bool kFramePerWrite = true;

  // An unchunked writer.
  static DcWriter plain(std::shared_ptr<LaneChannel> channel);
  // A chunked writer; `ident` is the lane's multistream identity, if any.
  static DcWriter chunked(std::shared_ptr<LaneChannel> channel, std::optional<wire::StreamIdent> ident);
  DcWriter(DcWriter&&) noexcept;
  DcWriter& operator=(DcWriter&&) noexcept;
  ~DcWriter();

  // What opening the lane fills in.
  void set_admission(std::shared_ptr<AssociationAdmission> admission);
  void set_priority(carrier::LanePriority priority);
  // `enhancement`: counted in the pacer's enhancement lanes while alive.
  void set_pacer(std::shared_ptr<DcPacer> pacer, bool enhancement);
  // The hints of the chains the lane carries: an enhancement lane's unit
  // lifetimes follow their chroma target.
  void set_hints(std::shared_ptr<const chain_api::ChainHints> hints);
  void set_hooks(std::weak_ptr<RecoveryTransportHooks> hooks);
  void set_repair_version(bool repair_version);
  void set_repair(std::shared_ptr<dc_repair::LaneHandle> repair);
  // Where flush finds the viewer's chunk repair requests.
  void set_repair_source(std::shared_ptr<RepairSource> source);
  // Keeps the lane's local-queue probes bound while the writer lives.
  void set_queue_lease(feedback::LocalQueueLease lease);
  bool has_queue_lease() const;
  // The outage observation of the lane's stream (chunks-v2 video lanes
  // whose viewer reports outage holes).
  void set_outage(OutageSource source);
  bool observes_outages() const;
  // Fires once holes wait; null without observation (or when the stream
  // was gone before its notifier could be fetched).
  const std::shared_ptr<platform::runtime::Notify>& outage_notifier() const;
  // Once per lane pass: the next hole first, then whether one is forming;
  // nothing without observation.
  OutagePoll poll_outage() const;

  platform::runtime::Task<std::expected<std::size_t, carrier::LaneIoError>> write(std::span<const std::uint8_t> bytes);
  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> flush();
  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> shutdown();

  void prepare_media_write(carrier::MediaWritePlan plan);
  std::optional<carrier::AbandonReceipt> abandon_inflight();
  // Bytes of the media write in flight already handed to the association
  // (0 with none in flight): a unit's chunks go out before `write` returns.
  std::uint64_t inflight_handed() const;
  std::optional<carrier::RecoveryTiming> recovery_timing() const;
  std::optional<std::uint64_t> sctp_abandoned_chunks() const;

  LaneIdentity physical_identity() const;
  // None unless the lane has a capacity identity, its admission has a live
  // feedback and a selected route, and the frame is one the capacity book
  // counts: a KEY on a base video lane, or any media or matching PROBE
  // frame while the session's explicit probe runs on the lane.
  std::optional<CapacityAnnotation> capacity_annotation(std::span<const std::uint8_t> frame) const;
  const std::shared_ptr<CapacityProfile>& profile() const;
  const std::shared_ptr<LaneChannel>& channel() const;
  bool is_chunked() const;
  bool is_retired() const;
  // What binding chunk repair checks: the stream the writer's capacity is
  // counted under, whether it has a repair handle or a write in flight, and
  // whether its chunks repeat the repair header.
  const std::optional<wire::StreamIdent>& capacity_ident() const;
  bool has_repair() const;
  // The lane's repair handle once chunk repair is bound; the lane loop
  // drives its repair work over it.
  const std::shared_ptr<dc_repair::LaneHandle>& repair_handle() const;
  bool write_in_flight() const;
  bool repair_version() const;
  std::uint32_t unit_seq() const;
  std::uint32_t envelope_seq() const;
  std::uint64_t backlog_bytes() const;
  // For the sequence tests: where the next unit and envelope start.
  void set_sequences(std::uint32_t unit_seq, std::uint32_t envelope_seq);

  struct State;

 private:
  explicit DcWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

static_assert(carrier::ClosableLaneWriter<DcWriter>);
static_assert(carrier::AbandonWrite<DcWriter>);

}  // namespace tavric_host::carrier_web_dc

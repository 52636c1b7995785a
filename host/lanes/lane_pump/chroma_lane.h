// One batch of lane messages (zero or more prefix messages, then one media
// unit) written to a lane writer, and what became of it.
//
// Direct mode (no plan): every message through the bounded write, then a
// bounded flush. Planned mode: the batch goes under a `MediaWritePlan` that
// the data-channel writer's custody enforces; the write may be paused (its
// deadline then stretches by the paused time) or retired, and when the
// deadline passes, or the plan's owner no longer wants the unit, the writer
// gives up its in-flight unit (a writer that cannot give it up fails). A
// unit no longer wanted when its write would begin is retired unwritten.
//
//   MediaWriteOutcome out = co_await write_media_with_plan(writer, {init, mask}, unit, plan);
//
// A chroma unit's write is owned by the lane's `ChromaWriteOwner`: its plan
// wants the unit only while the capture source, the lane, its enable flags,
// its gate and the stream's HEVC offer are those the unit was written for,
// and pauses the write while the gate holds the enhancement layer. A chroma
// delta may be booked as a unit of the session's explicit capacity probe
// (`reserve_mixed_chroma`); a unit that cannot be booked spoils the probe.
//
//   ChromaWriteOwner<LaneGate, StopSignal> owner{current, stop, {on, wanted}, gate, sid};
//   writer.prepare_media_write(owner.plan(received, kind, codec, w, h, init_token));
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/lanes/lane_pump/dc_pump.h"
#include "host/lanes/lane_pump/deadline.h"
#include "host/lanes/lane_pump/media_write_plan.h"
#include "host/media/wire/stream_init.h"
#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::ladder_alloc {
class AllocRegistry;
}
namespace tavric_host::adaptive {
class ChromaOfferRegistry;
}

namespace tavric_host::feedback {
class SessionFeedback;
}  // namespace tavric_host::feedback

namespace tavric_host::lane_pump::chroma_lane {

inline constexpr std::string_view kChromaLaneTarget = "tavric_host::pump_b3::chroma_lane";

struct MediaWriteOutcome {
  enum class Kind : std::uint8_t { Handed, Retired, Failed };
  Kind kind = Kind::Failed;
  std::optional<dc_pump::AbandonReceipt> retired;  // Retired

  static MediaWriteOutcome handed() { return {Kind::Handed, std::nullopt}; }
  static MediaWriteOutcome failed() { return {Kind::Failed, std::nullopt}; }
};

namespace internal {

// Every byte of `bytes` to the writer (a writer that takes nothing fails the
// write instead of spinning the loop without ever yielding).
template <dc_pump::LaneWriter W>
platform::runtime::Task<std::expected<void, dc_pump::LaneIoError>> physical_write(
    W& writer, std::vector<std::span<const std::uint8_t>> prefix, std::span<const std::uint8_t> header,
    std::span<const std::uint8_t> unit) {
  const std::size_t parts = prefix.size() + 2;
  for (std::size_t i = 0; i < parts; ++i) {
    std::span<const std::uint8_t> bytes = unit;
    if (i < prefix.size()) bytes = prefix[i];
    if (i == prefix.size()) bytes = header;
    while (!bytes.empty()) {
      std::expected<std::size_t, dc_pump::LaneIoError> n = co_await writer.write(bytes);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0 || *n > bytes.size()) co_return std::unexpected(dc_pump::LaneIoError{"the writer took no bytes"});
      bytes = bytes.subspan(*n);
    }
  }
  co_return co_await writer.flush();
}

// Ends once the plan's deadline, stretched by the time the write spent
// paused, has passed (re-armed whenever a pause pushed it further), or once
// the unit is no longer wanted (asked every 100 ms): a writer that does not
// enforce the plan itself is not left writing, into a link that is being
// relieved, a unit its owner gave up (chroma withdrawn by rate). `asked`:
// the owner was asked just before the write began, so the first ask waits
// for the first poll.
platform::runtime::Task<void> planned_deadline(platform::runtime::Instant deadline,
                                               std::shared_ptr<MediaWritePause> pause,
                                               std::shared_ptr<const std::function<bool()>> still_wanted, bool asked);

void log_direct_timeout(std::string_view what, bool flush);
void log_direct_failure(std::string_view what, bool flush, const std::string& error);

}  // namespace internal

// The batch with the unit's frame header written apart from the unit's own
// bytes (on a byte stream the two reach the viewer as one frame), each
// message and the flush bounded by `write_timeout` (read once by the
// caller). An empty `header` writes the unit as it is.
template <typename W>
requires dc_pump::LaneWriter<W> platform::runtime::Task<MediaWriteOutcome> write_media_parts(
    W& writer, std::vector<std::span<const std::uint8_t>> prefix, std::span<const std::uint8_t> header,
    std::span<const std::uint8_t> unit, std::optional<MediaWritePlan> plan, platform::runtime::Duration write_timeout) {
  namespace rt = platform::runtime;
  if (!plan) {
    // One frame for the whole batch: every message has its own bound from
    // the moment its first byte is offered, and so has the flush.
    const std::size_t messages = prefix.size() + 1;
    for (std::size_t m = 0; m < messages; ++m) {
      std::string_view what = "media-au";
      std::array<std::span<const std::uint8_t>, 2> parts{header, unit};
      if (m < prefix.size()) {
        what = "media-prefix";
        parts = {prefix[m], std::span<const std::uint8_t>{}};
      }
      const rt::Instant deadline = bounded_deadline(rt::now(), write_timeout);
      for (std::span<const std::uint8_t> bytes : parts) {
        while (!bytes.empty()) {
          auto n = co_await rt::timeout_at(deadline, writer.write(bytes));
          if (!n) {
            internal::log_direct_timeout(what, false);
            co_return MediaWriteOutcome::failed();
          }
          if (!*n) {
            internal::log_direct_failure(what, false, n->error().text);
            co_return MediaWriteOutcome::failed();
          }
          if (**n == 0 || **n > bytes.size()) {
            internal::log_direct_failure(what, false, "the writer took no bytes");
            co_return MediaWriteOutcome::failed();
          }
          bytes = bytes.subspan(**n);
        }
      }
    }
    auto flushed = co_await rt::timeout_at(bounded_deadline(rt::now(), write_timeout), writer.flush());
    if (!flushed) {
      internal::log_direct_timeout("media-flush", true);
      co_return MediaWriteOutcome::failed();
    }
    if (!*flushed) {
      internal::log_direct_failure("media-flush", true, flushed->error().text);
      co_return MediaWriteOutcome::failed();
    }
    co_return MediaWriteOutcome::handed();
  }
  if constexpr (!AbandonWrite<W>) {
    co_return MediaWriteOutcome::failed();  // a plan only goes with a writer that takes plans
  } else {
    std::shared_ptr<MediaWritePause> pause = plan->pause;
    std::shared_ptr<const std::function<bool()>> still_wanted = plan->still_wanted;
    const rt::Instant deadline = plan->deadline;
    // A unit its owner gave up before its write began is not started: a
    // writer that takes the whole unit into its buffer at once would
    // otherwise hand it over before the race below could ask.
    const bool asked = still_wanted && *still_wanted;
    if (asked && !(*still_wanted)()) {
      std::uint64_t framed = header.size() + unit.size();
      for (std::span<const std::uint8_t> message : prefix) framed += message.size();
      co_return MediaWriteOutcome{MediaWriteOutcome::Kind::Retired, dc_pump::AbandonReceipt{framed, 0, 0, 0}};
    }
    writer.prepare_media_write(std::move(*plan));
    // Neither side is preferred when both are ready at once.
    auto won = co_await rt::select_random(internal::physical_write(writer, std::move(prefix), header, unit),
                                          internal::planned_deadline(deadline, pause, std::move(still_wanted), asked));
    if (won.index() == 0) {
      auto& written = std::get<0>(won);
      if (written) co_return MediaWriteOutcome::handed();
      if (!written.error().media_write_retired) {
        // The viewer's departure ends the lane without a fault.
        if (written.error().kind == carrier::IoErrorKind::closed_by_peer) {
          TAVRIC_INFO(kChromaLaneTarget, "media physical write failed", {"error", written.error().text});
        } else {
          TAVRIC_WARN(kChromaLaneTarget, "media physical write failed", {"error", written.error().text});
        }
        co_return MediaWriteOutcome::failed();
      }
    }
    // The physical write is already dropped here: the writer is borrowed by
    // one operation at a time, so its custody keeps the in-flight unit itself.
    std::optional<dc_pump::AbandonReceipt> receipt = writer.abandon_inflight();
    if (!receipt) co_return MediaWriteOutcome::failed();
    co_return MediaWriteOutcome{MediaWriteOutcome::Kind::Retired, *receipt};
  }
}

// The batch with the unit written whole, under the stream write timeout.
template <typename W>
requires dc_pump::LaneWriter<W> platform::runtime::Task<MediaWriteOutcome> write_media_with_plan(
    W& writer, std::vector<std::span<const std::uint8_t>> prefix, std::span<const std::uint8_t> unit,
    std::optional<MediaWritePlan> plan) {
  return write_media_parts(writer, std::move(prefix), {}, unit, std::move(plan), dc_pump::stream_write_timeout());
}

// A lane writer that can give its stream up at once (RESET_STREAM): what it
// still holds, written but not yet taken by the viewer, is discarded instead
// of draining behind the base lane. A writer that gives single units up
// itself (the data channels' custody) needs none.
template <typename W>
concept ResettableLaneWriter = requires(W& w, std::uint64_t code) {
  { w.reset(code) } -> std::same_as<void>;
};

// The application code a failed chroma lane's stream is reset with.
inline constexpr std::uint64_t kChromaLaneResetCode = 0;

// What the chroma lane asks of its lane gate and its stop signal.
template <typename G>
concept ChromaGate = requires(G& g) {
  { g.admits_chroma() } -> std::convertible_to<bool>;
  { g.chroma_fence() } -> std::convertible_to<bool>;
  { g.enhancement_held() } -> std::convertible_to<bool>;
  { g.enhancement_release() } -> std::convertible_to<std::shared_ptr<platform::runtime::Notify>>;
};

template <typename S>
concept ChromaStop = requires(const S& s) {
  { s.is_set() } -> std::convertible_to<bool>;
  { s.notified() } -> std::same_as<platform::runtime::Notified>;
};

// Where a chroma lane reads its stream's HEVC offer and the viewers' vote on
// it: the host's chroma offers and allocation registry (the session's). With
// no offers there is no offer, with no registry no vote: only H.264 is sent.
struct OfferSources {
  std::shared_ptr<const adaptive::ChromaOfferRegistry> offers;
  std::shared_ptr<const ladder_alloc::AllocRegistry> allocations;
};

namespace internal {

// A key may take 15 s to hand over, any other unit 1 s; never longer than
// the stream write timeout (`write_timeout`, or read now).
platform::runtime::Duration chroma_unit_cap(std::uint8_t kind, platform::runtime::Duration write_timeout);
platform::runtime::Duration chroma_unit_cap(std::uint8_t kind);

// The unit's codec may still be sent (H.264, or HEVC the stream's viewers
// accepted at that size), and the stream's HEVC offer at that size (0 for
// none) is still the one the lane's INIT carried.
bool chroma_codec_current(const OfferSources& sources, std::uint32_t sid, std::uint32_t width, std::uint32_t height,
                          const std::string& codec, std::uint64_t init_token);

}  // namespace internal

template <ChromaGate Gate, ChromaStop Stop>
class ChromaWriteOwner {
 public:
  using Flag = std::shared_ptr<const std::atomic<bool>>;

  // `source_current`: the capture chain still runs the source the lane
  // started on. `enabled`: the lane's two chroma enable flags. `gate`: the
  // lane's gate, when it has one. `sources`: where the stream's HEVC offer
  // and its viewers' vote are read (none: H.264 only). The stream write
  // timeout that caps every unit's deadline is read here, once.
  ChromaWriteOwner(std::shared_ptr<const std::function<bool()>> source_current, std::weak_ptr<Stop> stop,
                   std::pair<Flag, Flag> enabled, std::optional<std::weak_ptr<Gate>> gate, std::uint32_t sid,
                   OfferSources sources = {})
      : lane_(std::make_shared<const Lane>(Lane{std::move(source_current), std::move(stop), std::move(enabled),
                                                std::move(gate), sid, std::move(sources)})),
        write_timeout_(dc_pump::stream_write_timeout()) {}

  // The plan for one unit received at `received` and written under an INIT
  // whose HEVC offer token is `init_token` (0: none).
  MediaWritePlan plan(platform::runtime::Instant received, std::uint8_t kind, std::string codec, std::uint32_t width,
                      std::uint32_t height, std::uint64_t init_token) const {
    // What every unit of the lane shares is held once, by the lane.
    auto still_wanted = [lane = lane_, codec = std::move(codec), width, height, init_token]() -> bool {
      if (!lane->source_current || !*lane->source_current || !(*lane->source_current)()) return false;
      auto s = lane->stop.lock();
      if (!s || s->is_set()) return false;
      if (!set(lane->enabled.first) || !set(lane->enabled.second)) return false;
      if (lane->gate) {
        auto g = lane->gate->lock();
        if (!g || !g->admits_chroma()) return false;
      }
      return internal::chroma_codec_current(lane->sources, lane->sid, width, height, codec, init_token);
    };
    std::shared_ptr<MediaWritePause> pause;
    if (lane_->gate) {
      std::shared_ptr<platform::runtime::Notify> release;
      if (auto g = lane_->gate->lock()) release = g->enhancement_release();
      pause = std::make_shared<MediaWritePause>(
          [gate = *lane_->gate] {
            auto g = gate.lock();
            return g && g->enhancement_held();
          },
          std::move(release));
    }
    return MediaWritePlan{std::move(pause), std::make_shared<const std::function<bool()>>(std::move(still_wanted)),
                          bounded_deadline(received, internal::chroma_unit_cap(kind, write_timeout_))};
  }

  // True once the enhancement layer may flow again (or the gate no longer
  // fences chroma); false when the stop signal came first.
  static platform::runtime::Task<bool> wait_enhancement_release(std::shared_ptr<Gate> gate,
                                                                std::shared_ptr<const Stop> stop) {
    namespace rt = platform::runtime;
    rt::Notify never;
    for (;;) {
      // Registered before the checks, so a release or stop between the
      // checks and the wait is not missed.
      std::shared_ptr<rt::Notify> release = gate->enhancement_release();
      rt::Notified released = release ? release->notified() : never.notified();
      if (release) released.enable();
      rt::Notified stopped = stop->notified();
      stopped.enable();
      if (!gate->enhancement_held() || !gate->chroma_fence()) co_return true;
      if (stop->is_set()) co_return false;
      auto won = co_await rt::select_random(stopped, rt::when(release != nullptr, released),
                                            rt::sleep(std::chrono::milliseconds(10)));
      if (won.index() == 0) co_return false;
    }
  }

 private:
  static bool set(const Flag& flag) { return flag && flag->load(std::memory_order_acquire); }

  struct Lane {
    std::shared_ptr<const std::function<bool()>> source_current;
    std::weak_ptr<Stop> stop;
    std::pair<Flag, Flag> enabled;
    std::optional<std::weak_ptr<Gate>> gate;
    std::uint32_t sid = 0;
    OfferSources sources;
  };

  std::shared_ptr<const Lane> lane_;
  platform::runtime::Duration write_timeout_;
};

// The carrier a mixed-chroma unit is booked for.
enum class MixedCarrier : std::uint8_t { DataChannel = 0, WebTransport = 1 };

// The lane's mixed-chroma capacity argument: the hub that books its units.
struct MixedChroma {
  std::shared_ptr<feedback::SessionFeedback> hub;
  MixedCarrier carrier = MixedCarrier::DataChannel;
};

// A chroma delta booked as a unit of the session's explicit capacity probe.
struct MixedChromaReservation {
  std::shared_ptr<feedback::SessionFeedback> hub;
  dc_capacity::ProbeKey id;
  std::uint32_t fid = 0;
  MixedCarrier carrier = MixedCarrier::DataChannel;
};

// The bytes a data-channel unit of `framed_len` takes on the wire: the
// lane's 14-byte frame header, plus 8 bytes of chunk header for every
// started 16,376 bytes (saturating).
std::uint64_t dc_mixed_chroma_bytes(std::uint64_t framed_len);

// Books a chroma delta of `framed_len` bytes under the running probe of the
// stream's epoch. A key never counts towards a probe and spoils it; a delta
// the probe refuses spoils it too (unless the probe changed meanwhile).
std::optional<MixedChromaReservation> reserve_mixed_chroma(const std::optional<MixedChroma>& mixed,
                                                           const wire::StreamIdent& ident, std::uint8_t kind,
                                                           std::uint32_t fid, std::uint64_t framed_len);

}  // namespace tavric_host::lane_pump::chroma_lane

// What the session's carriers bind into its feedback hub: the WebRTC
// carrier's route reader and source geometry, the data-channel recovery
// service, the QUIC path sampler with its window, the control outbox and the
// session's wake hook. Each hub owns one. Every lock here is only ever held
// alone, and what a carrier bound (reader, sampler, outbox, hook) runs with
// it released.
//
//   bindings.set_dc_repair_outbox(outbox);
//   bindings.queue_notice(R"({"type":"dc_repair_end"})");  // false when full or unbound
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/media/quic_path/path_window.h"
#include "host/viewer_feedback/feedback/dc_recovery_service.h"

namespace tavric_host::dc_capacity {
struct DcSourceGeometry;
}  // namespace tavric_host::dc_capacity

namespace tavric_host::feedback {

// The data-channel route as the WebRTC carrier identifies it; the hub only
// compares it.
struct DcRouteIdentity {
  std::uint64_t a = 0, b = 0, c = 0;
  bool operator==(const DcRouteIdentity&) const = default;
};

// The association's cumulative physical cost as the data-channel carrier
// counts it: bytes by kind since the association began.
struct DcPhysicalCostSnapshot {
  std::uint64_t observed_at_us = 0;  // wall µs
  std::uint64_t session_reporter = 0;
  std::uint64_t association = 0;
  DcRouteIdentity route;
  std::string precision;  // how exact the counts are, in the carrier's words
  bool exact_cost_available = false;
  bool incomplete_cost = false;
  bool nonexact_cost = false;
  bool unknown_geometry = false;
  bool counter_overflow = false;
  std::uint64_t media = 0;
  std::uint64_t app_repair = 0;
  std::uint64_t bulk = 0;
  std::uint64_t original_control = 0;
  std::uint64_t sctp_retransmission = 0;
  std::uint64_t protocol_control = 0;
};

// The session's control outbox (bounded, drained by the server push loop).
class ControlOutbox {
 public:
  virtual ~ControlOutbox() = default;
  // Non-blocking; false when the outbox is full or closed.
  virtual bool try_send(std::vector<std::uint8_t> frame) = 0;
};

// A control frame: 32-bit big-endian length, then the JSON text.
std::vector<std::uint8_t> control_frame(std::string_view json);

class CarrierBindings : public std::enable_shared_from_this<CarrierBindings> {
 public:
  // `reporter_id` is the owning hub's: a recovery service made for another
  // hub is never handed out.
  // Held by a shared pointer: the QUIC path's ticking task keeps a weak one.
  static std::shared_ptr<CarrierBindings> create(std::uint64_t reporter_id);

  // Set once by the WebRTC carrier; false when already set.
  bool bind_dc_route(std::function<std::optional<DcRouteIdentity>()> reader);
  std::optional<DcRouteIdentity> dc_route();
  void note_dc_source_geometry(std::shared_ptr<const dc_capacity::DcSourceGeometry> geometry);
  std::shared_ptr<const dc_capacity::DcSourceGeometry> dc_source_geometry();

  // Set once by the data-channel carrier; false when already set.
  bool bind_dc_physical_cost(std::function<std::optional<DcPhysicalCostSnapshot>()> provider);
  // Logs "DC cumulative physical cost" when the provider is bound and has a
  // snapshot; silent otherwise. The provider runs with no hub lock held.
  void log_dc_physical_cost();

  // The session's data-channel recovery service; replaced by each lane set-up.
  // Held weakly: the service lives as long as its lane's task.
  void set_dc_recovery(std::weak_ptr<dc_recovery_service::Handle> service);
  // The registered service, whatever it serves (none when it is gone).
  std::shared_ptr<dc_recovery_service::Handle> dc_recovery();
  // The service, when it belongs to this hub, serves this lane and reports
  // itself current.
  std::weak_ptr<dc_recovery_service::Handle> dc_source_terminal_owner(std::uint32_t sid, std::uint32_t epoch);

  // Installs the sampler with an empty window; a second installation changes
  // nothing (false). On a runtime the path is sampled every 500 ms for as
  // long as the bindings last; otherwise only by the readings.
  bool install_quic_path_sampler(std::function<std::optional<quic_path::QuicPathSample>()> sampler);
  void record_quic_path_sample();
  // Records a fresh sample first.
  std::optional<quic_path::PathReading> quic_path_reading(std::uint64_t window_us);

  // Set once; false when already set.
  bool set_dc_repair_outbox(std::shared_ptr<ControlOutbox> outbox);
  // Whether the control outbox has been installed.
  bool has_control_outbox();
  // Frames the JSON text and queues it without waiting; false when there is
  // no outbox or it is full or closed. Nothing is retried.
  bool queue_notice(std::string_view json);

  // Set once; false when already set. `wake` runs it, when set, with no hub
  // lock held.
  bool set_wake_hook(std::function<void()> hook);
  void wake();

 private:
  explicit CarrierBindings(std::uint64_t reporter_id) : reporter_id_(reporter_id) {}

  const std::uint64_t reporter_id_;
  std::mutex dc_route_mutex_;
  std::function<std::optional<DcRouteIdentity>()> dc_route_;
  std::mutex dc_physical_cost_mutex_;
  std::function<std::optional<DcPhysicalCostSnapshot>()> dc_physical_cost_;
  std::mutex dc_source_geometry_mutex_;
  std::shared_ptr<const dc_capacity::DcSourceGeometry> dc_source_geometry_;
  std::mutex dc_recovery_mutex_;
  std::weak_ptr<dc_recovery_service::Handle> dc_recovery_;
  struct QuicPath {
    std::function<std::optional<quic_path::QuicPathSample>()> sampler;
    quic_path::PathWindow window;
  };
  std::mutex quic_path_mutex_;
  std::optional<QuicPath> quic_path_;
  std::mutex outbox_mutex_;
  std::shared_ptr<ControlOutbox> control_outbox_;
  std::function<void()> wake_hook_;
};

}  // namespace tavric_host::feedback

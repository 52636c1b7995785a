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

/*
 * Holds the callbacks and shared objects that a session's carrier plugs in, and lets other code
 * reach them. Each slot or group of slots has its own mutex. Callers copy the callback or pointer
 * out under that mutex, release it, and only then call, so foreign code does not run under these
 * locks. The callback and outbox slots accept one non-empty value and refuse later ones, while the
 * geometry and recovery slots can be replaced. Path samples arrive both from a periodic task and
 * from each reading.
 */
#include "host/viewer_feedback/feedback/carrier_bindings.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::feedback {
namespace {

constexpr auto kQuicPathTick = std::chrono::milliseconds(500);

// Holds only a weak reference between ticks, so the task ends with the
// bindings (and so with the hub that owns them).
platform::runtime::Task<void> tick_quic_path(std::weak_ptr<CarrierBindings> weak) {
  platform::runtime::Interval tick = platform::runtime::interval(kQuicPathTick);
  for (;;) {
    co_await tick.tick();
    // The strong reference lives for one pass of the loop, so it is gone again before the next
    // wait and does not prolong the bindings' life.
    const std::shared_ptr<CarrierBindings> bindings = weak.lock();
    if (!bindings) co_return;
    bindings->record_quic_path_sample();
  }
}

}  // namespace

// Prefixes the text with its length in four bytes, most significant first, not counting the prefix
// itself. A 300-byte text gives 0, 0, 1, 44 and then the text, 304 bytes in all.
std::vector<std::uint8_t> control_frame(std::string_view json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  // Sized once and filled in place: g++ 12 misreads an insert after a
  // 4-byte initial vector as out of bounds (-Warray-bounds).
  std::vector<std::uint8_t> frame(4 + json.size());
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::copy(json.begin(), json.end(), frame.begin() + 4);
  return frame;
}

// The object must be owned by a shared_ptr, because install_quic_path_sampler calls
// weak_from_this; without an owner that pointer would be empty and the sampling task would end at
// its first tick.
std::shared_ptr<CarrierBindings> CarrierBindings::create(std::uint64_t reporter_id) {
  return std::shared_ptr<CarrierBindings>(new CarrierBindings(reporter_id));
}

// The first reader wins. An empty one is refused without using up the slot, so a real one can
// still be bound afterwards.
bool CarrierBindings::bind_dc_route(std::function<std::optional<DcRouteIdentity>()> reader) {
  std::lock_guard lock(dc_route_mutex_);
  if (dc_route_ || !reader) return false;
  dc_route_ = std::move(reader);
  return true;
}

std::optional<DcRouteIdentity> CarrierBindings::dc_route() {
  std::function<std::optional<DcRouteIdentity>()> reader;
  {
    std::lock_guard lock(dc_route_mutex_);
    reader = dc_route_;
  }
  // The carrier's reader runs with no hub lock held.
  return reader ? reader() : std::nullopt;
}

bool CarrierBindings::bind_dc_physical_cost(std::function<std::optional<DcPhysicalCostSnapshot>()> provider) {
  std::lock_guard lock(dc_physical_cost_mutex_);
  if (dc_physical_cost_ || !provider) return false;
  dc_physical_cost_ = std::move(provider);
  return true;
}

void CarrierBindings::log_dc_physical_cost() {
  std::function<std::optional<DcPhysicalCostSnapshot>()> provider;
  {
    std::lock_guard lock(dc_physical_cost_mutex_);
    provider = dc_physical_cost_;
  }
  // Nothing is logged when no provider is bound or when the provider has no snapshot to give.
  if (!provider) return;
  const std::optional<DcPhysicalCostSnapshot> cost = provider();
  if (!cost) return;
  const std::string route =
      std::to_string(cost->route.a) + ":" + std::to_string(cost->route.b) + ":" + std::to_string(cost->route.c);
  TAVRIC_INFO("tavric_host::feedback", "DC cumulative physical cost", {"observed_at_us", cost->observed_at_us},
              {"session_reporter", cost->session_reporter}, {"association", cost->association}, {"route", route},
              {"precision", cost->precision}, {"exact_cost_available", cost->exact_cost_available},
              {"incomplete_cost", cost->incomplete_cost}, {"nonexact_cost", cost->nonexact_cost},
              {"unknown_geometry", cost->unknown_geometry}, {"counter_overflow", cost->counter_overflow},
              {"media", cost->media}, {"app_repair", cost->app_repair}, {"bulk", cost->bulk},
              {"original_control", cost->original_control}, {"sctp_retransmission", cost->sctp_retransmission},
              {"protocol_control", cost->protocol_control});
}

// Replaces whatever was kept, and a null pointer clears it; no check of the geometry happens here.
void CarrierBindings::note_dc_source_geometry(std::shared_ptr<const dc_capacity::DcSourceGeometry> geometry) {
  std::lock_guard lock(dc_source_geometry_mutex_);
  dc_source_geometry_ = std::move(geometry);
}

std::shared_ptr<const dc_capacity::DcSourceGeometry> CarrierBindings::dc_source_geometry() {
  std::lock_guard lock(dc_source_geometry_mutex_);
  return dc_source_geometry_;
}

void CarrierBindings::set_dc_recovery(std::weak_ptr<dc_recovery_service::Handle> service) {
  std::lock_guard lock(dc_recovery_mutex_);
  dc_recovery_ = std::move(service);
}

// Null once the service is gone or when none was set. Otherwise the result keeps the service alive
// for as long as the caller holds it.
std::shared_ptr<dc_recovery_service::Handle> CarrierBindings::dc_recovery() {
  std::lock_guard lock(dc_recovery_mutex_);
  return dc_recovery_.lock();
}

std::weak_ptr<dc_recovery_service::Handle> CarrierBindings::dc_source_terminal_owner(std::uint32_t sid,
                                                                                     std::uint32_t epoch) {
  // The service's own answers take its lock and read the hub: asked with
  // this one released.
  const std::shared_ptr<dc_recovery_service::Handle> service = dc_recovery();
  // The service must belong to this reporter, serve this lane and still be current. The null test
  // comes first because the other three call through the pointer.
  if (!service || service->reporter_id() != reporter_id_ || !service->serves(sid, epoch) || !service->is_current()) {
    return {};
  }
  // Converted to a weak pointer on return, so the caller gains no ownership and must lock it
  // before use.
  return service;
}

bool CarrierBindings::install_quic_path_sampler(std::function<std::optional<quic_path::QuicPathSample>()> sampler) {
  {
    std::lock_guard lock(quic_path_mutex_);
    // A second call leaves here, before the spawn below, so one bindings object starts at most one
    // sampling task.
    if (quic_path_ || !sampler) return false;
    quic_path_ = QuicPath{std::move(sampler), {}};
  }
  // Sampled every 500 ms while the session lasts; without a runtime (tests,
  // tools) only the link tick's readings sample.
  if (const auto runtime = platform::runtime::Handle::try_current()) {
    runtime->spawn(tick_quic_path(weak_from_this())).detach();
  }
  return true;
}

void CarrierBindings::record_quic_path_sample() {
  std::function<std::optional<quic_path::QuicPathSample>()> sampler;
  {
    std::lock_guard lock(quic_path_mutex_);
    if (!quic_path_) return;
    sampler = quic_path_->sampler;
  }
  const auto sample = sampler();  // the connection's statistics, read without the hub's lock
  if (!sample) return;
  std::lock_guard lock(quic_path_mutex_);
  // The lock was released while the sampler ran. Dereferencing without another check relies on
  // quic_path_ staying set once installed, which holds for the methods here; code that resets it
  // would need a new check at this point.
  quic_path_->window.record(*sample);
}

std::optional<quic_path::PathReading> CarrierBindings::quic_path_reading(std::uint64_t window_us) {
  // Samples first, so the reading can include the present state and not just the last tick. It
  // must come before the lock below, since the call takes the same non-recursive mutex.
  record_quic_path_sample();
  std::lock_guard lock(quic_path_mutex_);
  if (!quic_path_) return std::nullopt;
  return quic_path_->window.reading(window_us);
}

bool CarrierBindings::set_dc_repair_outbox(std::shared_ptr<ControlOutbox> outbox) {
  std::lock_guard lock(outbox_mutex_);
  if (control_outbox_ || !outbox) return false;
  control_outbox_ = std::move(outbox);
  return true;
}

bool CarrierBindings::has_control_outbox() {
  std::lock_guard lock(outbox_mutex_);
  return control_outbox_ != nullptr;
}

bool CarrierBindings::queue_notice(std::string_view json) {
  std::shared_ptr<ControlOutbox> outbox;
  {
    std::lock_guard lock(outbox_mutex_);
    outbox = control_outbox_;
  }
  // False both when no outbox is set and when the outbox does not take the frame. The frame is
  // built only if there is an outbox.
  return outbox && outbox->try_send(control_frame(json));
}

// Guarded by the outbox's mutex, though the two slots are filled independently and in either
// order.
bool CarrierBindings::set_wake_hook(std::function<void()> hook) {
  std::lock_guard lock(outbox_mutex_);
  if (wake_hook_ || !hook) return false;
  wake_hook_ = std::move(hook);
  return true;
}

void CarrierBindings::wake() {
  std::function<void()> hook;
  {
    std::lock_guard lock(outbox_mutex_);
    hook = wake_hook_;
  }
  // Called after the unlock, so the hook may itself use queue_notice or has_control_outbox, which
  // take the same mutex. Without a hook, waking does nothing.
  if (hook) hook();
}

}  // namespace tavric_host::feedback

// The hub's capacity-probe, audio and carrier state: plan and trial, book
// access, missing units and the WebTransport block, outcomes, frame-stream
// bookkeeping, audio permission and controller, route and path readers, the
// control outbox and the native send path's cells.
#include <algorithm>
#include <limits>

#include "host/feedback/session_feedback.h"
#include "platform/runtime/panic.h"

namespace tavric_host::feedback {
namespace {

constexpr std::size_t kMaxQueuedOutcomes = 8;
constexpr auto kAudioPermissionFresh = std::chrono::milliseconds(60);

}  // namespace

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

CountGuard::CountGuard(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {
  counter_->fetch_add(1, std::memory_order_acq_rel);
}

CountGuard::~CountGuard() {
  if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
}

bool SessionFeedback::current_primary_epoch(std::uint32_t sid, std::uint32_t epoch) {
  if (sid != 0) return false;
  std::lock_guard lock(inner_mutex_);
  const auto e = inner_.epochs.find(0);
  return e != inner_.epochs.end() && e->second == epoch;
}

void SessionFeedback::set_capability(std::atomic<bool>& flag, bool on) {
  std::lock_guard topology(topology_lock_);
  const bool was = flag.exchange(on, std::memory_order_acq_rel);
  if (on && !was) probe_capability_changed_.notify_waiters();
}

void SessionFeedback::set_wt_probe_capable(bool on) { set_capability(wt_probe_capable_, on); }
void SessionFeedback::set_dc_probe_capable(bool on) { set_capability(dc_probe_capable_, on); }
void SessionFeedback::set_wt_frame_probe_capable(bool on) { set_capability(wt_frame_probe_capable_, on); }

void SessionFeedback::set_wt_capacity_base_only(bool on) {
  std::lock_guard topology(topology_lock_);
  wt_capacity_base_only_.store(on, std::memory_order_release);
}

bool SessionFeedback::set_mixed_chroma_receipts(bool on) {
  std::lock_guard topology(topology_lock_);
  return mixed_chroma_receipts_.exchange(on, std::memory_order_acq_rel);
}

void SessionFeedback::set_wt_capacity_plan(std::optional<CapacityPlan> plan) {
  std::lock_guard lock(capacity_plan_mutex_);
  if (capacity_plan_ == plan) return;
  if (plan_revision_->load(std::memory_order_acquire) == std::numeric_limits<std::uint64_t>::max()) {
    platform::runtime::panic("DC source plan revision exhausted");
  }
  plan_revision_->fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard trial(active_trial_mutex_);
    active_trial_.reset();
  }
  capacity_plan_ = plan;
  plan_watch_.send_modify([](std::uint64_t& v) { ++v; });
  probe_capability_changed_.notify_waiters();
}

std::optional<CapacityPlan> SessionFeedback::wt_capacity_plan() {
  std::lock_guard lock(capacity_plan_mutex_);
  return capacity_plan_;
}

platform::runtime::watch::Receiver<std::uint64_t> SessionFeedback::subscribe_plan() const {
  return plan_watch_.subscribe();
}

void SessionFeedback::set_active_trial(const ActiveTrial& trial) {
  std::lock_guard lock(active_trial_mutex_);
  active_trial_ = trial;
}

std::optional<ActiveTrial> SessionFeedback::active_trial() {
  std::lock_guard lock(active_trial_mutex_);
  return active_trial_;
}

bool SessionFeedback::capacity_result_in_deadline(std::uint64_t trial_id, std::uint32_t target_bps, std::uint32_t epoch,
                                                  Instant now) {
  const std::optional<CapacityPlan> plan = wt_capacity_plan();
  std::lock_guard lock(active_trial_mutex_);
  if (!active_trial_ || active_trial_->trial_id != trial_id || active_trial_->epoch != epoch ||
      active_trial_->target_bps != target_bps) {
    return false;
  }
  const ActiveTrial taken = *std::exchange(active_trial_, std::nullopt);
  return plan && plan->trial_id == trial_id && plan->target_bps == target_bps && now <= taken.window.end;
}

void SessionFeedback::set_missing_units(std::optional<MissingUnits> missing) {
  std::lock_guard lock(missing_units_mutex_);
  missing_units_ = std::move(missing);
}

std::optional<MissingUnits> SessionFeedback::missing_units() {
  std::lock_guard lock(missing_units_mutex_);
  return missing_units_;
}

void SessionFeedback::block_wt_capacity(const wt_probe_diag::ProbeKey& key, bool acked, std::uint32_t acked_fid,
                                        std::vector<std::uint16_t> units) {
  std::lock_guard lock(wt_capacity_budget_mutex_);
  wt_capacity_budget_.block(wt_probe_diag::CapacityBlock{std::move(units), acked, acked_fid, key.epoch, key});
}

bool SessionFeedback::observe_dc_late_receipt(std::uint32_t sid, std::uint32_t epoch, bool compare_probe,
                                              std::uint32_t probe_id, dc_capacity::UnitId unit) {
  std::lock_guard lock(missing_units_mutex_);
  if (!missing_units_) return false;
  const dc_capacity::ProbeKey key = missing_units_->key;
  if (key.sid != sid || key.epoch != epoch || (compare_probe && key.probe_id != probe_id)) return false;
  auto& units = missing_units_->units;
  const auto it = std::find(units.begin(), units.end(), unit);
  if (it == units.end()) return false;
  units.erase(it);
  {
    std::lock_guard budget(wt_capacity_budget_mutex_);
    wt_capacity_budget_.clear_blocked_id(wt_probe_diag::ProbeKey{key.sid, key.epoch, key.probe_id});
  }
  missing_units_.reset();
  return true;
}

void SessionFeedback::queue_capacity_outcome(const media_core::ladder::ProbeWindowEvidence& evidence) {
  {
    std::lock_guard lock(capacity_outcomes_mutex_);
    if (capacity_outcomes_.size() >= kMaxQueuedOutcomes) capacity_outcomes_.pop_front();
    capacity_outcomes_.push_back(evidence);
  }
  outcome_ready_.notify_one();
}

std::vector<media_core::ladder::ProbeWindowEvidence> SessionFeedback::take_wt_capacity_outcomes() {
  std::lock_guard lock(capacity_outcomes_mutex_);
  std::vector<media_core::ladder::ProbeWindowEvidence> out(capacity_outcomes_.begin(), capacity_outcomes_.end());
  capacity_outcomes_.clear();
  return out;
}

bool SessionFeedback::begin_wt_probe(const wt_probe_diag::ProbeKey& key) {
  // Without the actor's video permission nobody may vouch that the lane's
  // video is being sent, so a probe's receipts would measure nothing.
  if (video_permission() == nullptr) return false;
  if (!current_primary_epoch(key.sid, key.epoch) || !wt_probe_capable()) return false;
  if (wt_probe_started_.exchange(true, std::memory_order_acq_rel)) return false;
  std::lock_guard lock(wt_probe_mutex_);
  return wt_probe_.begin(key);
}

void SessionFeedback::note_wt_frame_reset(std::uint32_t sid, std::uint32_t epoch, std::uint8_t kind,
                                          std::uint32_t count) {
  std::lock_guard lock(wt_frame_resets_mutex_);
  wt_frame_resets_.emplace_back(sid, epoch, kind, count);
}

std::vector<std::uint32_t> SessionFeedback::take_wt_frame_resets(std::uint32_t sid, std::uint32_t epoch,
                                                                 std::uint8_t kind) {
  std::lock_guard lock(wt_frame_resets_mutex_);
  std::vector<std::uint32_t> counts;
  std::erase_if(wt_frame_resets_, [&](const auto& entry) {
    const auto& [s, e, k, count] = entry;
    if (s != sid || e != epoch || k != kind) return false;
    counts.push_back(count);
    return true;
  });
  return counts;
}

std::shared_ptr<std::atomic<bool>> SessionFeedback::wt_frame_pressure_handle(std::uint32_t sid, std::uint32_t epoch,
                                                                             std::uint8_t kind) {
  std::lock_guard lock(wt_frame_pressure_mutex_);
  auto& cell = wt_frame_pressure_[{sid, epoch, kind}];
  if (!cell) cell = std::make_shared<std::atomic<bool>>(false);
  return cell;
}

bool SessionFeedback::set_wt_chroma_gate(std::uint32_t sid, std::uint32_t epoch, ChromaGate gate) {
  if (!gate.one || !gate.two) return false;
  std::lock_guard topology(topology_lock_);
  std::lock_guard lock(inner_mutex_);
  const auto e = inner_.epochs.find(0);
  if (sid != 0 || e == inner_.epochs.end() || e->second != epoch) return false;
  std::lock_guard gate_lock(wt_chroma_gate_mutex_);
  wt_chroma_gate_ = std::move(gate);
  return true;
}

bool SessionFeedback::wt_capacity_chroma_quiet() {
  std::lock_guard lock(wt_chroma_gate_mutex_);
  return !(wt_chroma_gate_ && wt_chroma_gate_->one->load(std::memory_order_acquire) &&
           wt_chroma_gate_->two->load(std::memory_order_acquire));
}

void SessionFeedback::note_audio_permission(bool granted, Instant when) {
  {
    std::lock_guard lock(audio_permission_mutex_);
    audio_permission_ = std::make_pair(granted, when);
  }
  invalidate_audio_topology();
}

bool SessionFeedback::dc_audio_permission_fresh(Instant now) {
  std::lock_guard lock(audio_permission_mutex_);
  if (!audio_permission_ || !audio_permission_->first) return false;
  // A permission stamped after `now` has aged 0.
  const auto age = now > audio_permission_->second ? now - audio_permission_->second : Instant::duration::zero();
  return age <= kAudioPermissionFresh;
}

bool SessionFeedback::set_wt_capacity_audio_ctrl(std::weak_ptr<const AudioCtrlView> ctrl) {
  std::lock_guard lock(audio_ctrl_mutex_);
  if (audio_ctrl_) return false;
  audio_ctrl_ = std::move(ctrl);
  return true;
}

bool SessionFeedback::wt_capacity_audio_quiet() {
  if (audio_offers_in_flight_.load(std::memory_order_acquire) != 0) return false;
  std::shared_ptr<const AudioCtrlView> ctrl;
  {
    std::lock_guard lock(audio_ctrl_mutex_);
    if (audio_ctrl_) ctrl = audio_ctrl_->lock();
  }
  if (!ctrl) return audio_off.load(std::memory_order_acquire);
  return !ctrl->audio_enabled() && ctrl->wt_audio_writes() == 0;
}

bool SessionFeedback::bind_dc_route(std::function<std::optional<DcRouteIdentity>()> reader) {
  std::lock_guard lock(dc_route_mutex_);
  if (dc_route_ || !reader) return false;
  dc_route_ = std::move(reader);
  return true;
}

std::optional<DcRouteIdentity> SessionFeedback::dc_route() {
  std::function<std::optional<DcRouteIdentity>()> reader;
  {
    std::lock_guard lock(dc_route_mutex_);
    reader = dc_route_;
  }
  // The carrier's reader runs with no hub lock held.
  return reader ? reader() : std::nullopt;
}

void SessionFeedback::note_dc_source_geometry(std::shared_ptr<const dc_capacity::DcSourceGeometry> geometry) {
  std::lock_guard lock(dc_source_geometry_mutex_);
  dc_source_geometry_ = std::move(geometry);
}

std::shared_ptr<const dc_capacity::DcSourceGeometry> SessionFeedback::dc_source_geometry() {
  std::lock_guard lock(dc_source_geometry_mutex_);
  return dc_source_geometry_;
}

void SessionFeedback::set_dc_recovery(std::shared_ptr<dc_recovery_service::Handle> service) {
  std::lock_guard lock(dc_recovery_mutex_);
  dc_recovery_ = std::move(service);
}

std::weak_ptr<dc_recovery_service::Handle> SessionFeedback::dc_source_terminal_owner(std::uint32_t sid,
                                                                                     std::uint32_t epoch) {
  std::lock_guard lock(dc_recovery_mutex_);
  if (!dc_recovery_ || dc_recovery_->reporter_id() != reporter_id_ || !dc_recovery_->serves(sid, epoch) ||
      !dc_recovery_->is_current()) {
    return {};
  }
  return dc_recovery_;
}

void SessionFeedback::set_dc_route_evidence(std::optional<DcRouteIdentity> route) {
  std::lock_guard lock(dc_route_evidence_mutex_);
  dc_route_evidence_ = route;
}

std::optional<DcRouteIdentity> SessionFeedback::dc_route_evidence() {
  std::lock_guard lock(dc_route_evidence_mutex_);
  return dc_route_evidence_;
}

void SessionFeedback::set_dc_payload_capacity(std::optional<dc_capacity::NormalizedCapacity> capacity) {
  std::lock_guard lock(dc_payload_capacity_mutex_);
  dc_payload_capacity_ = std::move(capacity);
}

std::optional<dc_capacity::NormalizedCapacity> SessionFeedback::dc_payload_capacity() {
  std::lock_guard lock(dc_payload_capacity_mutex_);
  return dc_payload_capacity_;
}

void SessionFeedback::record_quic_path_sample() {
  std::function<std::optional<quic_path::QuicPathSample>()> sampler;
  {
    std::lock_guard lock(quic_path_mutex_);
    if (!quic_path_) return;
    sampler = quic_path_->sampler;
  }
  const auto sample = sampler();  // the connection's statistics, read without the hub's lock
  if (!sample) return;
  std::lock_guard lock(quic_path_mutex_);
  quic_path_->window.record(*sample);
}

std::optional<quic_path::PathReading> SessionFeedback::quic_path_reading(std::uint64_t window_us) {
  record_quic_path_sample();
  std::lock_guard lock(quic_path_mutex_);
  if (!quic_path_) return std::nullopt;
  return quic_path_->window.reading(window_us);
}

bool SessionFeedback::set_dc_repair_outbox(std::shared_ptr<ControlOutbox> outbox) {
  std::lock_guard lock(outbox_mutex_);
  if (control_outbox_ || !outbox) return false;
  control_outbox_ = std::move(outbox);
  return true;
}

bool SessionFeedback::queue_notice(std::string_view json) {
  std::shared_ptr<ControlOutbox> outbox;
  {
    std::lock_guard lock(outbox_mutex_);
    outbox = control_outbox_;
  }
  return outbox && outbox->try_send(control_frame(json));
}

bool SessionFeedback::set_wake_hook(std::function<void()> hook) {
  std::lock_guard lock(outbox_mutex_);
  if (wake_hook_ || !hook) return false;
  wake_hook_ = std::move(hook);
  return true;
}

void SessionFeedback::wake() {
  std::function<void()> hook;
  {
    std::lock_guard lock(outbox_mutex_);
    hook = wake_hook_;
  }
  if (hook) hook();
}

bool SessionFeedback::bind_native_tx(std::weak_ptr<adaptive::NativeTxStats> stats) {
  std::lock_guard lock(native_tx_mutex_);
  if (native_tx_) return false;
  native_tx_ = std::move(stats);
  return true;
}

std::shared_ptr<adaptive::NativeTxStats> SessionFeedback::native_tx() const {
  std::lock_guard lock(native_tx_mutex_);
  return native_tx_ ? native_tx_->lock() : nullptr;
}

bool SessionFeedback::attach_support_native_tx(std::weak_ptr<adaptive::NativeTxStats> stats) {
  std::lock_guard lock(native_tx_mutex_);
  if (support_native_tx_) return false;
  support_native_tx_ = std::move(stats);
  return true;
}

std::shared_ptr<adaptive::NativeTxStats> SessionFeedback::support_native_tx() const {
  std::lock_guard lock(native_tx_mutex_);
  return support_native_tx_ ? support_native_tx_->lock() : nullptr;
}

}  // namespace tavric_host::feedback

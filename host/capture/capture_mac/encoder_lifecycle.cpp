#include "host/capture/capture_mac/encoder_lifecycle.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "host/capture/capture_mac/chain.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/encode/encode_vt_mac/vt_au.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/thread.h"

namespace tavric_host::capture_mac::encoder_lifecycle {
namespace {

constexpr std::string_view kTarget = "tavric_host::capture_mac::encoder_lifecycle";

void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t candidate) {
  std::uint64_t cur = value.load(std::memory_order_relaxed);
  while (cur < candidate &&
         !value.compare_exchange_weak(cur, candidate, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

std::optional<std::uint32_t> minus_one(const std::atomic<std::uint64_t>& value) {
  const std::uint64_t v = value.load(std::memory_order_acquire);
  if (v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(v - 1);
}

}  // namespace

// ---- output lease ------------------------------------------------------------------

std::shared_ptr<EncoderOutputLease> EncoderOutputLease::pending(std::shared_ptr<encode_vt_mac::LossBook> losses) {
  auto lease = std::make_shared<EncoderOutputLease>();
  lease->losses = std::move(losses);
  lease->active.store(false, std::memory_order_relaxed);
  lease->key_owed.store(true, std::memory_order_relaxed);
  lease->forced_plus_one.store(FORCE_NEXT, std::memory_order_relaxed);
  return lease;
}

void EncoderOutputLease::activate(std::uint32_t fid) {
  min_fid.store(fid, std::memory_order_release);
  key_owed.store(true, std::memory_order_release);
  forced_plus_one.store(FORCE_NEXT, std::memory_order_release);
  active.store(true, std::memory_order_release);
}

bool EncoderOutputLease::force_once(std::uint32_t fid, std::uintptr_t session_tag) {
  session.store(session_tag, std::memory_order_release);
  if (!key_owed.load(std::memory_order_acquire)) return false;
  std::uint64_t expected = FORCE_NEXT;
  return forced_plus_one.compare_exchange_strong(expected, std::uint64_t{fid} + 1, std::memory_order_acq_rel);
}

bool EncoderOutputLease::accept_output(std::uint32_t fid, bool key) {
  if (!key_owed.load(std::memory_order_acquire)) return true;
  if (key) {
    key_owed.store(false, std::memory_order_release);
    forced_plus_one.store(0, std::memory_order_release);
    return true;
  }
  std::uint64_t forced = forced_plus_one.load(std::memory_order_acquire);
  if (forced != 0 && forced != FORCE_NEXT && std::uint64_t{fid} + 1 >= forced) {
    // The forced submission came out as a delta: force the next one again,
    // unless someone changed the bookkeeping meanwhile.
    forced_plus_one.compare_exchange_strong(forced, FORCE_NEXT, std::memory_order_acq_rel);
  }
  if (losses) losses->note_lost(session.load(std::memory_order_acquire), fid);
  return false;
}

// ---- lifecycle slot ------------------------------------------------------------------

namespace internal {

// The producer's one-slot job channel. The worker runs while any sender (the
// lifecycle itself, or a permit) exists or a job waits.
struct JobChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<LifecycleJob> slot;
  std::size_t senders = 0;

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mu);
      --senders;
    }
    cv.notify_all();
  }
};

namespace {

void run_worker(const std::shared_ptr<JobChannel>& channel) {
  for (;;) {
    LifecycleJob job;
    {
      std::unique_lock lock(channel->mu);
      channel->cv.wait(lock, [&] { return channel->slot.has_value() || channel->senders == 0; });
      if (!channel->slot) return;
      job = std::move(*channel->slot);
      channel->slot.reset();
    }
    try {
      job();
    } catch (...) {
      TAVRIC_ERROR(kTarget, "VT lifecycle job panicked; owned resources unwound on worker",
                   {"panic", platform::runtime::panic_text(std::current_exception())});
    }
    // Dropping the job releases whatever it owned, its permit included.
    job = nullptr;
  }
}

}  // namespace
}  // namespace internal

EncoderLifecycle::EncoderLifecycle()
    : channel_(std::make_shared<internal::JobChannel>()), busy_(std::make_shared<std::atomic<bool>>(false)) {
  channel_->add_sender();
}

EncoderLifecycle::~EncoderLifecycle() { channel_->drop_sender(); }

std::optional<EncoderLifecyclePermit> EncoderLifecycle::try_reserve() {
  bool expected = false;
  if (!busy_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
  // The permit exists before the worker starts, so a failed start still frees the slot.
  EncoderLifecyclePermit permit(channel_, busy_);
  std::call_once(started_, [this] {
    try {
      platform::runtime::spawn_thread("vt-lifecycle", [channel = channel_] { internal::run_worker(channel); });
    } catch (const std::system_error&) {
      platform::runtime::panic("VT lifecycle worker");
    }
  });
  return permit;
}

bool EncoderLifecycle::try_run(LifecycleJob job) {
  auto permit = try_reserve();
  if (!permit) return false;
  std::move(*permit).run(std::move(job));
  return true;
}

void EncoderLifecycle::wait_until_free() const noexcept {
  while (busy_->load(std::memory_order_acquire)) busy_->wait(true, std::memory_order_acquire);
}

EncoderLifecyclePermit::EncoderLifecyclePermit(std::shared_ptr<internal::JobChannel> channel,
                                               std::shared_ptr<std::atomic<bool>> busy)
    : channel_(std::move(channel)), busy_(std::move(busy)) {
  channel_->add_sender();
}

EncoderLifecyclePermit::EncoderLifecyclePermit(EncoderLifecyclePermit&& other) noexcept
    : channel_(std::move(other.channel_)), busy_(std::move(other.busy_)) {}

EncoderLifecyclePermit::~EncoderLifecyclePermit() {
  if (!busy_) return;
  busy_->store(false, std::memory_order_release);
  busy_->notify_all();
  channel_->drop_sender();
}

void EncoderLifecyclePermit::run(LifecycleJob job) && {
  auto channel = channel_;
  LifecycleJob boxed = [permit = std::move(*this), job = std::move(job)]() mutable { job(); };
  {
    std::lock_guard lock(channel->mu);
    // One reservation at a time and a one-job channel: a job has always left
    // the slot before its permit is released.
    if (channel->slot) platform::runtime::panic("reserved VT lifecycle worker unavailable");
    channel->slot.emplace(std::move(boxed));
  }
  channel->cv.notify_all();
}

FullresBuildAdmission admit_fullres_build(const chain::CaptureChain& chain, std::uint64_t build_generation,
                                          EncoderLifecycle& lifecycle) {
  if (chain.generation() != build_generation) return RecoverSource{};
  if (auto permit = lifecycle.try_reserve()) return Build{std::move(*permit)};
  return Deferred{};
}

// ---- deferred refinement -------------------------------------------------------------

void DeferredRefinement::clear() {
  last_idle.reset();
  pending_low_idle.reset();
  window.reset();
}

void DeferredRefinement::mark_low_idle(RefinementIdentity identity, std::uint32_t fid) {
  pending_low_idle = std::make_pair(identity, fid);
}

std::optional<std::pair<std::uint64_t, RefinementRole>> DeferredRefinement::arm_wake(RefinementIdentity identity,
                                                                                     std::uintptr_t session,
                                                                                     std::uint32_t fid) {
  if (window || last_idle != identity) return std::nullopt;
  next_token += 1;  // wraps
  last_idle.reset();
  pending_low_idle.reset();
  window =
      RefinementWindow{next_token, 0, identity, session, SUCCESSORS, RefinementPending{fid, RefinementRole::Wake}, 0};
  return std::make_pair(next_token, RefinementRole::Wake);
}

std::optional<std::pair<std::uint64_t, RefinementRole>> DeferredRefinement::arm_successor(
    RefinementIdentity identity, std::uintptr_t session, std::uint32_t fid, std::optional<std::uint64_t> required_token,
    bool real) {
  if (!window) return std::nullopt;
  RefinementWindow& w = *window;
  if (w.identity != identity || w.session != session || w.remaining == 0 ||
      (required_token && *required_token != w.token)) {
    return std::nullopt;
  }
  if (w.pending && !real) return std::nullopt;
  if (w.pending && w.pending->role == RefinementRole::Wake) {
    // Real content while the wake is unconfirmed: refinement has nothing to add.
    clear();
    return std::nullopt;
  }
  w.pending = RefinementPending{fid, RefinementRole::Successor};
  w.due_us = 0;
  return std::make_pair(w.token, RefinementRole::Successor);
}

void DeferredRefinement::remap_retry(std::uint32_t old_fid, std::uint32_t new_fid, bool key) {
  if (key) {
    clear();
    return;
  }
  if (window && window->pending && window->pending->fid == old_fid) window->pending->fid = new_fid;
}

std::optional<RefinementTick> DeferredRefinement::output(std::uint64_t build_gen, std::uint32_t fid, bool key,
                                                         bool idle_refresh, std::uint64_t now_us) {
  if (!window) {
    if (idle_refresh && !key && pending_low_idle && pending_low_idle->second == fid &&
        pending_low_idle->first.gen == build_gen) {
      last_idle = pending_low_idle->first;
      pending_low_idle.reset();
    } else {
      last_idle.reset();
    }
    return std::nullopt;
  }
  RefinementWindow& w = *window;
  if (w.identity.gen != build_gen || !w.pending || w.pending->fid != fid) return std::nullopt;
  const RefinementRole role = w.pending->role;
  w.pending.reset();
  if (key) {
    clear();
    return std::nullopt;
  }
  if (role == RefinementRole::Successor) {
    w.remaining -= 1;
    TAVRIC_INFO(kTarget, "native deferred refinement VT output confirmed", {"fid", fid}, {"remaining", w.remaining});
    if (w.remaining == 0) {
      clear();
      return std::nullopt;
    }
  }
  w.turn += 1;                                                                                    // wraps
  const std::uint64_t due = now_us > UINT64_MAX - SPACING_US ? UINT64_MAX : now_us + SPACING_US;  // saturating
  w.due_us = due;
  return RefinementTick{w.token, w.turn, due};
}

// ---- producer-wide output proof ------------------------------------------------------

void BaseOutputProof::note(std::uint32_t fid, bool key) {
  raise_to(out_plus_one_, std::uint64_t{fid} + 1);
  if (key) raise_to(key_plus_one_, std::uint64_t{fid} + 1);
}

std::optional<std::uint32_t> BaseOutputProof::out_fid() const noexcept { return minus_one(out_plus_one_); }
std::optional<std::uint32_t> BaseOutputProof::key_fid() const noexcept { return minus_one(key_plus_one_); }

void BaseOutputProof::track_lease(const std::shared_ptr<EncoderOutputLease>& lease) {
  std::lock_guard lock(leases_mu_);
  std::erase_if(leases_, [](const auto& w) { return w.expired(); });
  leases_.push_back(lease);
}

std::vector<std::shared_ptr<EncoderOutputLease>> BaseOutputProof::live_leases() {
  std::lock_guard lock(leases_mu_);
  std::vector<std::shared_ptr<EncoderOutputLease>> out;
  for (const auto& w : leases_) {
    if (auto l = w.lock()) out.push_back(std::move(l));
  }
  return out;
}

void note_base_au_provenance_at(const encode_vt_mac::VtAu& unit, chain::CaptureChain& chain, BaseOutputProof& proof,
                                std::uint64_t now_us) {
  proof.note(unit.fid, unit.keyframe);
  const std::uint64_t previous = chain.last_base_au_emit_us.exchange(now_us, std::memory_order_relaxed);
  const std::uint64_t gap_ms = previous == 0 || now_us < previous ? 0 : (now_us - previous) / 1000;
  const bool after_idr = chain.last_base_au_was_idr.exchange(unit.keyframe, std::memory_order_relaxed);
  if (after_idr && !unit.keyframe) {
    TAVRIC_INFO(kTarget, "VT: first AU after IDR", {"fid", unit.fid}, {"gap_ms", gap_ms});
  }
  if (unit.keyframe) {
    const bool requested = chain.last_kf_req_fid.load(std::memory_order_relaxed) == unit.fid;
    TAVRIC_INFO(kTarget, "VT: IDR emitted", {"fid", unit.fid}, {"bytes", unit.data.size()}, {"gap_ms", gap_ms},
                {"requested", requested});
  }
}

void note_base_au_provenance(const encode_vt_mac::VtAu& unit, chain::CaptureChain& chain, BaseOutputProof& proof) {
  note_base_au_provenance_at(unit, chain, proof, media_core::frame::wallclock_us());
}

}  // namespace tavric_host::capture_mac::encoder_lifecycle

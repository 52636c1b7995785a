#include "host/sessions/signaling/native_tx_session.h"

#include <chrono>
#include <utility>

#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::signaling {

namespace {

constexpr std::string_view kSessionTarget = "tavric_host::signaling";

bool exactly_one(const platform::env::Value& v) { return v.text() == "1"; }
constinit const platform::env::Switch<bool> kFirstKeyWireTrace("TAVRIC_NATIVE_FIRST_KEY_WIRE_TRACE", exactly_one);

std::uint64_t whole(double v) { return v <= 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

DeliverySample delivery_sample(const native_rtp_feedback::DeliveryEvidence& evidence) {
  DeliverySample s{.sparse = evidence.sparse,
                   .received = evidence.received,
                   .lost = evidence.lost,
                   .delivered_bps = whole(evidence.delivered_bps),
                   .sent_bps = whole(evidence.sent_bps),
                   .media_sent_bps = whole(evidence.media_sent_bps),
                   .delay_growth_ms = whole(evidence.delay_growth_ms),
                   .evidence = evidence};
  if (evidence.probe) {
    s.probe_received = evidence.probe->received;
    s.probe_lost = evidence.probe->lost;
    s.probe_delay_growth_ms = whole(evidence.probe->delay_growth_ms);
  }
  return s;
}

std::optional<bool> NativeTxSession::bound_av1() {
  if (!parts_.stats->policy()) return std::nullopt;
  return parts_.av1;
}

void NativeTxSession::observe_twcc(const rtcp::TransportFeedback& feedback, Instant now) {
  // The window first, then the book: the controller is the window's only
  // other user, and nothing takes the two the other way round.
  const std::lock_guard window(window_mutex_);
  auto locked = parts_.stats->send_book()->lock();
  locked.book.observe(feedback, now, window_);
}

std::optional<DeliverySample> NativeTxSession::take_delivery(Instant now) {
  const std::lock_guard window(window_mutex_);
  auto evidence = window_.take_all(now);
  if (!evidence) return std::nullopt;
  return delivery_sample(*evidence);
}

RateCounters NativeTxSession::rate_counters() {
  using native_rtp_feedback::PhysicalClass;
  auto locked = parts_.stats->send_book()->lock();
  RateCounters c;
  for (const auto cls : {PhysicalClass::Original, PhysicalClass::Rtx, PhysicalClass::Fec, PhysicalClass::Filler}) {
    c.sent_bytes += locked.book.class_bytes(cls);
  }
  c.media_sent_bytes = locked.book.class_bytes(PhysicalClass::Original);
  c.tally = locked.book.tally();
  return c;
}

bool NativeTxSession::caught_up(Instant now) {
  auto locked = parts_.stats->send_book()->lock();
  return locked.book.caught_up(now, std::chrono::seconds(1));
}

void NativeTxSession::publish_probe(const RecoveryOutcome& outcome, bool publish) {
  if (outcome.plan) {
    const auto& plan = *outcome.plan;
    parts_.stats->send_book()->lock().book.set_probe_window(plan.start, plan.end, plan.probe_id, plan.rate_bps);
    published_probe_ = plan.probe_id;
    // An idle pump sleeps until told: the window is filled from its start.
    parts_.stats->notify_send_stats();
    return;
  }
  // A probe that ended takes its window out of the book, unless the book
  // holds another's.
  if (!publish) return;
  const auto ended = std::exchange(published_probe_, std::nullopt);
  if (!ended) return;
  {
    auto locked = parts_.stats->send_book()->lock();
    if (locked.book.probe_window_id() != *ended) return;
    locked.book.clear_probe_window();
  }
  parts_.stats->notify_send_stats();
}

bool NativeTxSession::nack_try_send(std::vector<std::uint16_t> sequence_numbers, std::uint64_t /*received_us*/) {
  return parts_.nacks && parts_.nacks->try_send(std::move(sequence_numbers)).has_value();
}

bool NativeTxSession::first_key_wire_trace() { return kFirstKeyWireTrace.get(); }

bool NativeTxSession::with_startup_repair(
    const std::function<bool(lane_pump::native_startup_repair::StartupKeyRepair&)>& f) {
  if (!parts_.startup_repair) return false;
  const std::lock_guard lock(parts_.startup_repair->mutex);
  return f(parts_.startup_repair->record);
}

namespace {

bool ask_key(const std::shared_ptr<native_rtp::KeyRequests>& keys, std::atomic<std::uint64_t>& counter,
             std::string_view why) {
  counter.fetch_add(1, std::memory_order_relaxed);
  const bool asked = keys && keys->request(feedback::KeyframeReason::RtcpPli);
  TAVRIC_DEBUG(kSessionTarget, "native RTP: key requested", {"why", why}, {"asked", asked});
  return asked;
}

// One PLI's key on the gate, asked at most once.
class GateKeyClaim final : public KeyClaim {
 public:
  GateKeyClaim(std::shared_ptr<native_rtp::KeyRequests> keys, std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : keys_(std::move(keys)), counter_(std::move(counter)) {}
  bool arm() override {
    if (armed_.exchange(true, std::memory_order_acq_rel)) return false;
    return ask_key(keys_, *counter_, "rtcp-pli");
  }

 private:
  std::shared_ptr<native_rtp::KeyRequests> keys_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::atomic<bool> armed_{false};
};

}  // namespace

void NativeTxSession::force_zc_keyframe(std::string_view why) { (void)ask_key(parts_.keys, *keys_requested_, why); }

std::shared_ptr<KeyClaim> NativeTxSession::prepare_key_claim() {
  return std::make_shared<GateKeyClaim>(parts_.keys, keys_requested_);
}

bool NativeTxSession::idle_pli_try_hold(const std::shared_ptr<KeyClaim>& claim) {
  if (!parts_.idle_trials || !claim) return false;
  return parts_.idle_trials->try_hold([claim] { return claim->arm(); });
}

void NativeTxSession::note_known_loss(Instant now) {
  if (parts_.idle_trials) parts_.idle_trials->note_known_loss(now);
}

std::uint64_t NativeTxSession::wallclock_us() { return media_core::frame::wallclock_us(); }

}  // namespace tavric_host::signaling

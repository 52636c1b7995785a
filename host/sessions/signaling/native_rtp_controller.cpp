/*
 * Reacts to the viewer's RTCP by steering the video's target rate, passing on NACKs and answering
 * picture-loss indications. A batch goes through handle: liveness bookkeeping, then each packet in
 * order, then the periodic evaluation and probe expiry in after_batch. While transport-wide
 * feedback flows, the session's recovery object chooses the rate; after three seconds without it,
 * receiver reports and NACK counts move the rate along the fixed rungs instead. With GoogCC
 * attached neither of the two sets the rate. Time comes in as an argument, so all spacing and hold
 * rules compare against the caller's clock.
 */
#include "host/sessions/signaling/native_rtp_controller.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <limits>

#include <unistd.h>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::signaling {

namespace {

constexpr std::string_view kControllerTarget = "tavric_host::signaling";
using std::chrono::milliseconds;
using std::chrono::seconds;

// The lowest current rate ever shown to the recovery object; a session target below it is
// presented as 400 kbit/s.
constexpr std::uint32_t kMinTarget = 400'000;
constexpr Duration kStepSpacing = milliseconds(700);
// After a step down, how long climbing above the rung it landed on stays barred.
constexpr Duration kStepHold = seconds(15);
// Feedback younger than this keeps the rung ladder off, so the two ways of choosing a rate do not
// act together.
constexpr Duration kTwccQuiet = seconds(3);
constexpr Duration kPliSpacing = milliseconds(1000);
constexpr Duration kNackWindow = milliseconds(1000);
constexpr std::uint32_t kNackFlood = 26;
constexpr std::uint32_t kCleanRunForStepUp = 8;
constexpr std::uint64_t kTwccLogEvery = 50;
// The least time between two INFO lines about the viewer's feedback.
constexpr Duration kSummaryPeriod = seconds(1);
constexpr Duration kLiveness = seconds(15);
constexpr Duration kFirstLiveness = seconds(60);

// Negative spans become 0, since the cast to unsigned would turn them into huge numbers.
std::uint64_t whole_ms(Duration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

// Counts in Duration's own unit, the same one in which the tallies were given their period.
std::int64_t ticks(Instant at) { return std::chrono::duration_cast<Duration>(at.time_since_epoch()).count(); }

// Unset means on. A variable that is set but yields no text counts as off, which is why the set
// flag is passed beside the text.
bool on_unless_not_one(std::optional<std::string_view> text, bool set) { return !set || text == "1"; }

// "7.8%" for 20/256.
std::string percent(double fraction) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", fraction * 100.0);
  return buf;
}

}  // namespace

// Rounds down to the highest rung the rate reaches, so a rate between rungs 3 and 4 gives 3.
// Anything below rung 1 gives 0, even a rate under rung 0 itself. The search from the top relies
// on kRungs rising with the index.
std::size_t rung_index(std::uint32_t bps) noexcept {
  for (std::size_t i = 7; i > 0; --i) {
    if (bps >= kRungs[i]) return i;
  }
  return 0;
}

// Reads whole kilobits per second and falls back to the top rung on anything else: "8000" and
// "+8000" give 8,000,000, while "8000k", "+" and an empty text give kRungs[7]. The plus sign is
// removed by hand because from_chars does not accept one.
std::uint32_t top_bps_from(std::optional<std::string_view> text) noexcept {
  if (!text) return kRungs[7];
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint32_t kbps = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), kbps);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return kRungs[7];
  // Widened before multiplying: 4294968 kbit/s is 4,294,968,000 bit/s, just past the 32-bit limit,
  // and is capped instead of wrapping to a tiny rate.
  const std::uint64_t bps = static_cast<std::uint64_t>(kbps) * 1000;
  return bps > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(bps);
}

ControllerSwitches ControllerSwitches::from_environment() {
  ControllerSwitches s;
  s.top_bps = top_bps_from(platform::env::read("TAVRIC_RTP_TOP_KBPS").text());
  const auto current = platform::env::read("TAVRIC_NATIVE_CURRENT_KEY_PLI_REPAIR");
  const auto startup = platform::env::read("TAVRIC_NATIVE_STARTUP_PLI_REPAIR");
  s.current_key_pli_repair = on_unless_not_one(current.text(), current.is_set());
  s.startup_pli_repair = on_unless_not_one(startup.text(), startup.is_set());
  s.stretched_subset = platform::env::read("TAVRIC_NATIVE_STRETCHED_SUBSET").text() == "1";
  s.stale_response = platform::env::read("TAVRIC_NATIVE_STALE_RESPONSE").text() == "1";
  return s;
}

// The GoogCC state is read once here and kept for the controller's life. It is read through the
// member because the parameter has already been moved from, so session_ has to be initialised
// first. Several clocks start in the past: without GoogCC the ladder is active from the outset,
// and the first step down and the first PLI need not wait out their spacing.
NativeRtpController::NativeRtpController(std::shared_ptr<NativeRtpSession> session, ControllerSwitches switches,
                                         Instant now)
    : session_(std::move(session)),
      switches_(switches),
      googcc_attached_(session_->googcc_attached()),
      started_at_(now),
      media_rtcp_at_(now),
      last_twcc_at_(now - seconds(10)),
      last_evaluation_at_(now),
      last_step_down_at_(now - seconds(5)),
      hold_until_(now),
      nack_window_start_(now),
      last_pli_forward_at_(now - seconds(5)),
      nack_arrivals_(kSummaryPeriod.count()),
      coalesced_plis_(kSummaryPeriod.count()) {}

// Writes out what the tallies still hold, so events since the last summary line are not lost when
// the session ends.
NativeRtpController::~NativeRtpController() {
  if (const auto s = nack_arrivals_.flush()) log_nacks(*s);
  if (const auto s = coalesced_plis_.flush()) log_coalesced(*s);
}

void NativeRtpController::log_nacks(const logging::EventTally::Summary& s) const {
  TAVRIC_INFO(kControllerTarget, "native NACKs heard", {"pairs", s.events}, {"sequence_numbers", s.items},
              {"unqueued_pairs", s.extra}, {"over_ms", whole_ms(Duration(s.span))},
              {"total_pairs", nack_arrivals_.total()});
}

void NativeRtpController::log_coalesced(const logging::EventTally::Summary& s) const {
  TAVRIC_INFO(kControllerTarget, "native key PLIs coalesced during bounded delivery", {"plis", s.events},
              {"over_ms", whole_ms(Duration(s.span))}, {"total_plis", coalesced_plis_.total()});
}

// Gives the reason to end the session once game mode is on, or nothing to carry on. GoogCC is
// tested first, so its reason wins when both apply; a codec not yet bound ends nothing.
std::optional<std::string_view> NativeRtpController::game_check() {
  if (!session_->game_mode()) return std::nullopt;
  if (googcc_attached_) return kEndGoogccGame;
  if (session_->bound_av1().value_or(false)) return kEndAv1Game;
  return std::nullopt;
}

Duration NativeRtpController::tick_period() const {
  const auto& r = session_->recovery();
  // A running probe is looked at more often, so that its end is noticed within about 100 ms.
  return r.probe_running() ? Duration(milliseconds(100)) : Duration(milliseconds(250));
}

bool NativeRtpController::tick_enabled() const { return !session_->game_mode(); }

// Before the first RTCP the viewer has 60 seconds from the start; after that each packet heard
// moves the deadline to 15 seconds past it.
Instant NativeRtpController::liveness_deadline() const {
  const auto heard = session_->rtcp_heard();
  return heard ? *heard + kLiveness : started_at_ + kFirstLiveness;
}

bool NativeRtpController::liveness_expired(Instant now) const { return now >= liveness_deadline(); }

// The batch is taken by value because on_pli may move the recovery claim out of it. A TWCC packet
// ahead of a NACK or receiver report in the same batch already switches the ladder off for those.
void NativeRtpController::handle(RtcpBatch batch, Instant now) {
  media_bookkeeping(batch, now);
  for (const auto& packet : batch.packets) {
    if (const auto* twcc = std::get_if<rtcp::TransportFeedback>(&packet)) {
      on_twcc(*twcc, now);
    } else if (const auto* nack = std::get_if<rtcp::Nack>(&packet)) {
      on_nack(*nack, now);
      if (ladder_active(now)) nack_flood(*nack, now);
    } else if (std::holds_alternative<rtcp::PictureLossIndication>(packet)) {
      on_pli(batch, now);
    } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) {
      on_receiver_report(*rr, now);
    }
  }
  after_batch(now);
}

void NativeRtpController::media_bookkeeping(const RtcpBatch& batch, Instant now) {
  // Only batches from the media reader reset the silence clock; an empty one proves nothing and is
  // left out.
  if (batch.from_media_reader && !batch.packets.empty()) {
    session_->note_rtcp_heard(now);
    media_rtcp_at_ = now;
    silence_noticed_ = false;
  }
  const auto heard = session_->rtcp_heard();
  // Heard later than the media reader's last batch means that the RTCP came by another way. With
  // media last heard at 0 s and other RTCP at 14 s, the line is logged at the first batch after 15
  // s, then not again until the media reader speaks.
  if (!silence_noticed_ && now - media_rtcp_at_ > kLiveness && heard && *heard > media_rtcp_at_) {
    silence_noticed_ = true;
    TAVRIC_INFO(kControllerTarget,
                "native RTP: media RTCP reader silent; RTCP arriving on the RTX reader keeps the session",
                {"media_silent_ms", whole_ms(now - media_rtcp_at_)});
  }
}

void NativeRtpController::on_twcc(const rtcp::TransportFeedback& feedback, Instant now) {
  ++twcc_feedbacks_;
  twcc_packets_ += feedback.statuses.size();
  // The first feedback, then one line per 50 more and at most one a second.
  const bool log = !twcc_logged_at_ ||
                   (twcc_feedbacks_ - twcc_logged_at_fb_ >= kTwccLogEvery && now - *twcc_logged_at_ >= kSummaryPeriod);
  if (log) {
    twcc_logged_at_ = now;
    twcc_logged_at_fb_ = twcc_feedbacks_;
    TAVRIC_INFO(kControllerTarget, "native RTP: TWCC feedback flowing", {"twcc_fb", twcc_feedbacks_},
                {"twcc_pkts", twcc_packets_});
  }
  // Pushes the rung ladder out for another three seconds.
  last_twcc_at_ = now;
  session_->observe_twcc(feedback, now);
  twcc_seen_ = true;
  // In game mode evaluation is driven from here, at most every 500 ms, since after_batch evaluates
  // only outside it.
  if (session_->game_mode() && !googcc_attached_ && now - last_evaluation_at_ >= milliseconds(500)) {
    evaluate(true, now);
  }
}

void NativeRtpController::on_nack(const rtcp::Nack& nack, Instant now) {
  // Loss is noted before the checks below, so it counts even when the NACK itself is not queued.
  if (session_->idle_pli_delta_trial_on() && !session_->game_mode()) session_->note_known_loss(now);
  if (!session_->has_nack_inbox()) return;
  // A viewer names the media stream as the NACK's source (its numbers are
  // the media's); a NACK about any other stream, the RTX one included, is
  // in another number space and must not reach the pump.
  if (const auto media = session_->repaired_media_ssrc(); media && nack.media_ssrc != *media) {
    TAVRIC_DEBUG(kControllerTarget, "native nack for another stream ignored", {"media_ssrc", nack.media_ssrc},
                 {"video_ssrc", *media});
    return;
  }
  for (const auto& pair : nack.pairs) {
    // Each pair is expanded alone so that it is queued and logged as its own request. A pair names
    // one sequence number and, by bitmask, up to 16 after it: 100 with mask 0b101 stands for 100,
    // 101 and 103.
    rtcp::Nack one;
    one.pairs = {pair};
    auto numbers = one.lost_sequence_numbers();
    const std::size_t count = numbers.size();
    const std::uint64_t received_us = session_->wallclock_us();
    std::string osns;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (i) osns += ',';
      osns += std::to_string(numbers[i]);
    }
    // The count and the text have to be taken before this line, which moves the numbers away.
    const bool queued = session_->nack_try_send(std::move(numbers), received_us);
    // A viewer decides how many pairs it sends: one DEBUG line each, and the
    // INFO summary below at most once a second.
    TAVRIC_DEBUG(kControllerTarget, "native nack arrival", {"media_ssrc", nack.media_ssrc}, {"osns", osns},
                 {"received_us", received_us}, {"queued", queued}, {"sender_ssrc", nack.sender_ssrc});
    if (session_->first_key_wire_trace()) {
      TAVRIC_DEBUG(kControllerTarget, "native NACK ingress wire trace", {"pid", static_cast<std::int64_t>(::getpid())},
                   {"media_ssrc", nack.media_ssrc}, {"osns", osns}, {"queued", queued},
                   {"received_us", session_->wallclock_us()});
    }
    if (const auto s = nack_arrivals_.note(ticks(now), count, queued ? 0 : 1)) log_nacks(*s);
  }
}

// Tells whether a PLI is already being answered by a key frame under repair and so needs no new
// request. An unbound codec is treated like AV1 here and is not coalesced.
bool NativeRtpController::pli_coalesced(Instant now) {
  if (session_->game_mode() || session_->bound_av1().value_or(true)) return false;
  const bool current = switches_.current_key_pli_repair;
  if (!current && !switches_.startup_pli_repair) return false;
  // Looked up before entering the callback, so with_startup_repair runs without a further call
  // into the session.
  const bool rtx = current && session_->rtx_writer_installed();
  const bool startup_on = switches_.startup_pli_repair;
  // The record's rules: while a current key is armed only its own answer
  // counts, and only with the current-key switch on and RTX bound;
  // otherwise the start-up key's.
  return session_->with_startup_repair([&](lane_pump::native_startup_repair::StartupKeyRepair& r) {
    if (r.armed()) return current && rtx && r.coalesce_current_pli(now);
    return startup_on && r.coalesce_startup_pli(now);
  });
}

void NativeRtpController::on_pli(RtcpBatch& batch, Instant now) {
  // Tested before the spacing rule, so a coalesced PLI does not use up the one request allowed per
  // second.
  if (pli_coalesced(now)) {
    TAVRIC_DEBUG(kControllerTarget, "native key PLI coalesced during bounded delivery");
    if (const auto s = coalesced_plis_.note(ticks(now))) log_coalesced(*s);
    return;
  }
  if (now - last_pli_forward_at_ < kPliSpacing) return;
  // Stamped before the outcome is known: a PLI that finds no claim still silences the following
  // ones for a second.
  last_pli_forward_at_ = now;
  TAVRIC_DEBUG(kControllerTarget, "native RTP: PLI received — resolving recovery request");
  if (!session_->has_feedback()) {
    session_->force_zc_keyframe("rtcp-pli");
    return;
  }
  // Moved out of the batch, so one batch can start at most one recovery.
  auto claim = std::move(batch.claim);
  if (!claim) return;
  // The trial gets the first chance at the claim; only when it declines is the claim armed below.
  if (session_->idle_pli_delta_trial_on() && !session_->game_mode() && session_->idle_pli_try_hold(claim)) return;
  if (claim->arm() && session_->bound_av1().value_or(false)) session_->stage_seeded_startup_key();
}

bool NativeRtpController::ladder_active(Instant now) const {
  return !googcc_attached_ && now - last_twcc_at_ >= kTwccQuiet;
}

// Shared by both ways of stepping down, so a NACK flood and a lossy receiver report respect each
// other's spacing and hold.
void NativeRtpController::step_down(std::size_t rung, Instant now) {
  last_step_down_at_ = now;
  step_down_rung_ = rung;
  hold_until_ = now + kStepHold;
}

// Steps the rate from the first report block alone. Going down needs both a loss fraction above 5%
// and at least 5 newly lost packets: fraction 20 is 7.8%, and a total rising from 100 to 106 adds
// 6, so the rate drops one rung. Requiring the count as well keeps a few losses among few packets
// from moving the rate.
void NativeRtpController::on_receiver_report(const rtcp::ReceiverReport& report, Instant now) {
  if (!ladder_active(now) || report.reports.empty()) return;
  const auto& block = report.reports.front();
  const double loss = block.fraction_lost / 256.0;
  // The cumulative count is signed and can go negative, for instance through duplicates; it is
  // taken as 0 then.
  const auto total = static_cast<std::uint32_t>(std::max<std::int32_t>(block.cumulative_lost, 0));
  const std::uint32_t delta = total > prev_total_lost_ ? total - prev_total_lost_ : 0;
  prev_total_lost_ = total;
  std::size_t rung = rung_index(session_->target_bps());
  if (loss > 0.05 && delta >= 5) {
    if (rung == 0 || now - last_step_down_at_ < kStepSpacing) {
      clean_rrs_ = 0;
      return;
    }
    --rung;
    step_down(rung, now);
    TAVRIC_INFO(kControllerTarget, "native RTP: loss — stepping down a rung", {"loss", percent(loss)},
                {"kbps", kRungs[rung] / 1000});
    session_->set_congested();
    session_->set_target_bps(kRungs[rung]);
    clean_rrs_ = 0;
    return;
  }
  // Middling loss ends the clean run without lowering the rate. A single newly lost packet still
  // counts as clean, whatever the fraction.
  if (loss >= 0.01 && delta >= 2) {
    clean_rrs_ = 0;
    return;
  }
  ++clean_rrs_;
  // The hold covers the rung stepped down to and those above it. After a drop from 5 to 4,
  // climbing from 4 waits 15 seconds, while climbing from 3 back to 4 does not.
  const bool held = step_down_rung_ && rung >= *step_down_rung_ && now < hold_until_;
  // Only game mode climbs by receiver reports. The test for rung 7 also keeps the lookup below
  // inside the table.
  if (!session_->game_mode() || clean_rrs_ < kCleanRunForStepUp || rung == 7) return;
  const std::uint32_t next = kRungs[rung + 1];
  // The clean run is kept here, so after a hold the first clean report can step up at once.
  if (held || next > switches_.top_bps) return;
  clean_rrs_ = 0;
  TAVRIC_INFO(kControllerTarget, "native RTP: clean RRs — stepping up a rung (Game)", {"kbps", next / 1000});
  session_->set_target_bps(next);
}

// Counts the sequence numbers asked for, not packets: a pair with mask 0b101 adds 3. The window is
// closed only by a NACK arriving a second or more after its start, so it can span longer than
// that.
void NativeRtpController::nack_flood(const rtcp::Nack& nack, Instant now) {
  for (const auto& pair : nack.pairs) nack_window_count_ += 1 + std::popcount(pair.lost_bitmask);
  if (now - nack_window_start_ < kNackWindow) return;
  const std::uint32_t target = session_->target_bps();
  // Requiring at least rung 1 keeps the subtraction below from wrapping under zero.
  if (nack_window_count_ >= kNackFlood && now - last_step_down_at_ >= kStepSpacing && target >= kRungs[1]) {
    const std::size_t rung = rung_index(target) - 1;
    step_down(rung, now);
    TAVRIC_INFO(kControllerTarget, "native RTP: NACK flood — stepping down a rung", {"nacks", nack_window_count_},
                {"kbps", kRungs[rung] / 1000});
    session_->set_congested();
    session_->set_target_bps(kRungs[rung]);
  }
  nack_window_start_ = now;
  nack_window_count_ = 0;
}

void NativeRtpController::evaluate(bool game, Instant now) {
  // Clears the mark as it reads it, so each evaluation learns only of feedback since the one
  // before.
  const bool seen = std::exchange(twcc_seen_, false);
  last_evaluation_at_ = now;
  auto sample = session_->take_delivery(now);
  const std::uint32_t current = std::max(session_->target_bps(), kMinTarget);
  auto& recovery = session_->recovery();
  RecoveryOutcome outcome;
  if (game) {
    // A sparse sample is treated in game mode as no sample at all; the desktop path passes it on
    // for recovery to judge.
    if (sample && sample->sparse) sample.reset();
    outcome = recovery.update(sample, now, current, switches_.top_bps);
  } else {
    const RateCounters counters = session_->rate_counters();
    // Idle needs both a sender that has caught up and no feedback since the last evaluation, so a
    // quiet screen can be told from missing feedback.
    const bool idle = session_->caught_up(now) && !seen;
    outcome = recovery.update_desktop(sample, now, current, switches_.top_bps, counters, idle);
    session_->publish_probe(outcome, outcome.publish);
  }
  if (outcome.state == "congestion-backoff") session_->set_congested();
  if (outcome.target_bps != current) session_->set_target_bps(outcome.target_bps);
  // Nothing measured and nothing changed would otherwise fill the log at every evaluation.
  if (!sample && outcome.state == "insufficient-evidence" && outcome.target_bps == current) return;
  const DeliverySample d = sample.value_or(DeliverySample{});
  TAVRIC_INFO(kControllerTarget, "gcc correlated", {"target_kbps", outcome.target_bps / 1000}, {"state", outcome.state},
              {"received", d.received}, {"lost", d.lost}, {"delivered_kbps", d.delivered_bps / 1000},
              {"sent_kbps", d.sent_bps / 1000}, {"media_sent_kbps", d.media_sent_bps / 1000},
              {"probe_kbps", outcome.probe_bps / 1000}, {"probe_active_ms", outcome.probe_active_ms},
              {"backoff_capacity_kbps", outcome.backoff_capacity_bps / 1000}, {"delay_growth_ms", d.delay_growth_ms},
              {"probe_id", outcome.probe_id.value_or(0)}, {"probe_train_kbps", outcome.probe_train_bps / 1000},
              {"probe_train_ms", outcome.probe_train_ms}, {"probe_rx", d.probe_received}, {"probe_lost", d.probe_lost},
              {"probe_dg_ms", d.probe_delay_growth_ms}, {"sparse", d.sparse},
              {"stretched_subset", switches_.stretched_subset}, {"stale_response", switches_.stale_response});
}

void NativeRtpController::expire_probe(Instant now) {
  auto& recovery = session_->recovery();
  // Both are read before expire_desktop can change them, because verify needs the state the probe
  // had before it expired.
  const bool was_running = recovery.probe_running();
  const auto probe = recovery.probe_id();
  const RateCounters counters = session_->rate_counters();
  const std::uint32_t current = std::max(session_->target_bps(), kMinTarget);
  const auto expired = recovery.expire_desktop(now, current, counters);
  if (!expired) return;
  const auto decision = recovery.verify(*expired, was_running, probe, counters, now);
  if (!decision) return;
  // Publishes the expired outcome without its probe id, so that the session no longer holds the
  // probe as current; the rate itself comes from the verified decision.
  RecoveryOutcome cleared = *expired;
  cleared.probe_id.reset();
  session_->publish_probe(cleared, true);
  if (decision->target_bps != current) session_->set_target_bps(decision->target_bps);
  TAVRIC_INFO(kControllerTarget, "gcc probe expired without feedback", {"target_kbps", decision->target_bps / 1000},
              {"state", decision->state});
}

void NativeRtpController::after_batch(Instant now) {
  // The sample is still taken and thrown away, so deliveries do not pile up while GoogCC decides
  // the rate.
  if (googcc_attached_) {
    (void)session_->take_delivery(now);
    return;
  }
  if (!session_->game_mode()) {
    const auto& recovery = session_->recovery();
    // A probe with a deadline is evaluated every 100 ms instead of 500, so its feedback is used
    // soon after it arrives.
    const Duration spacing = recovery.probe_running() && recovery.probe_has_deadline() ? Duration(milliseconds(100))
                                                                                       : Duration(milliseconds(500));
    if (now - last_evaluation_at_ >= spacing) evaluate(false, now);
  }
  // Runs after the evaluation, which gives feedback from this batch its chance before the probe is
  // declared expired.
  expire_probe(now);
}

}  // namespace tavric_host::signaling

/*
 * Gathers controller replies into running totals, peaks and latest values, and writes them as two
 * kinds of log row. Each observed reply updates the fields first and then may write a rate control
 * row, limited by the time since the last one. The owner summary is written separately: observe
 * only reports that it is due, and destruction writes a last one. Time comes from the replies
 * themselves, not from a system clock, so no row falls due while replies are absent.
 */
#include "host/policy/native_googcc_root/summary.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "platform/log/log.h"

namespace tavric_host::native_googcc_root {

namespace {

constexpr const char* kTarget = "tavric_host::native_googcc_root";

// Sticks at the largest 64-bit value instead of wrapping, so a long-running total never drops back
// to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
}

// Gives 0 when now is earlier than since; a plain unsigned subtraction would give a huge interval
// and make a row due at once.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// Keeps a value that was not reported apart from a real 0 in the log.
std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("none");
}

}  // namespace

// A missing key and a JSON null both read as "none". Strings are returned as they are because
// dump() would add quotes; other values use their JSON text, such as true or 1500.
std::string diagnostic_text(const tavric_googcc::Response& response, const char* key) {
  const auto found = response.other.find(key);
  if (found == response.other.end() || found->second.is_null()) return "none";
  if (found->second.is_string()) return found->second.get<std::string>();
  return found->second.dump();
}

// Accepts only non-negative integers: 12 is returned, while 12.0, "12" and -1 give nullopt. The
// sign is checked before the unsigned read, where -1 would become 18446744073709551615.
std::optional<std::uint64_t> diagnostic_u64(const tavric_googcc::Response& response, const char* key) {
  const auto found = response.other.find(key);
  if (found == response.other.end() || !found->second.is_number_integer()) return std::nullopt;
  if (!found->second.is_number_unsigned() && found->second.get<std::int64_t>() < 0) return std::nullopt;
  return found->second.get<std::uint64_t>();
}

Summary::Summary(std::uint32_t media_ssrc, ProcessCounts counts)
    : media_ssrc_(media_ssrc), counts_(std::move(counts)) {}

// Clears live_ in the source, so of the two objects only the new one writes a final row on
// destruction. The members are listed by hand: a new field must be added here too, or its value is
// lost in a move.
Summary::Summary(Summary&& other) noexcept
    : live_(std::exchange(other.live_, false)),
      media_ssrc_(other.media_ssrc_),
      counts_(std::move(other.counts_)),
      inbox_high_water_(std::move(other.inbox_high_water_)),
      filler_(std::move(other.filler_)),
      probes_complete_(other.probes_complete_),
      probes_aborted_(other.probes_aborted_),
      time_us_(other.time_us_),
      encoder_bps_(other.encoder_bps_),
      pacer_bps_(other.pacer_bps_),
      queue_bytes_(other.queue_bytes_),
      peak_queue_bytes_(other.peak_queue_bytes_),
      pending_writes_(other.pending_writes_),
      accepted_reports_(other.accepted_reports_),
      deferred_attempts_(other.deferred_attempts_),
      peak_feedback_processing_us_(other.peak_feedback_processing_us_),
      controller_feedback_calls_(other.controller_feedback_calls_),
      controller_sent_calls_(other.controller_sent_calls_),
      inflight_bytes_(other.inflight_bytes_),
      physical_bytes_by_class_(other.physical_bytes_by_class_),
      last_rate_control_us_(other.last_rate_control_us_),
      last_summary_us_(other.last_summary_us_) {}

// The final row calls counts_ and filler_ if they are set, so whatever they refer to must outlive
// this object. They must not throw either, since an exception leaving a destructor ends the
// process.
Summary::~Summary() {
  if (live_) emit(true);
}

// Returns true when a summary row is due and restarts that interval at once, before any row is
// written. A caller that ignores the result therefore skips that row, and the peaks carry on into
// the next one.
bool Summary::observe(const tavric_googcc::Response& response) {
  time_us_ = response.time_us;
  encoder_bps_ = response.encoder_target_bps;
  pacer_bps_ = response.actual_pacer_bps;
  queue_bytes_ = response.queue_bytes;
  peak_queue_bytes_ = std::max(peak_queue_bytes_, queue_bytes_);
  pending_writes_ = response.pending_emissions;
  // These three follow the latest reply: one that lacks a key resets the value to nullopt instead
  // of keeping the older reading.
  controller_feedback_calls_ = diagnostic_u64(response, "controllerFeedbackCalls");
  controller_sent_calls_ = diagnostic_u64(response, "controllerSentCalls");
  inflight_bytes_ = diagnostic_u64(response, "adapterOutstandingBytes");
  if (const auto& disposition = response.raw_rtcp_result) {
    // Every status other than kDeferred counts as accepted. The reference selects the counter, so
    // the increment below is shared.
    std::uint64_t& count =
        disposition->status == tavric_googcc::FeedbackStatus::kDeferred ? deferred_attempts_ : accepted_reports_;
    count = saturating_add(count, 1);
    // From the RTCP's read to the command that processed it; the command's
    // own time alone is the session clock, not a duration.
    const std::uint64_t processing = disposition->command_processing_time_us > disposition->reader_observed_at_us
                                         ? disposition->command_processing_time_us - disposition->reader_observed_at_us
                                         : 0;
    peak_feedback_processing_us_ = std::max(peak_feedback_processing_us_, processing);
  }
  for (const tavric_googcc::Sent& sent : response.sends) {
    // The type is used as an array index, so values outside 0 to 5 are skipped. A negative size is
    // skipped as well, because its unsigned cast would push the total to its ceiling.
    if (sent.type < 0 || sent.type >= 6 || sent.size_ip_bytes < 0) continue;
    std::uint64_t& bytes = physical_bytes_by_class_[static_cast<std::size_t>(sent.type)];
    bytes = saturating_add(bytes, static_cast<std::uint64_t>(sent.size_ip_bytes));
  }
  for (const tavric_googcc::probe::ProbeEvent& event : response.probe_events) {
    // Events in other states are not counted, so a probe's intermediate events leave both totals
    // alone.
    if (event.state == "complete") probes_complete_ = saturating_add(probes_complete_, 1);
    if (event.state == "aborted") probes_aborted_ = saturating_add(probes_aborted_, 1);
  }
  // Must follow the assignments above, since the row reads the time and rates from the members.
  rate_control_row(response);
  // For a nonzero period this is the same as elapsed time of at least kSummaryRowUs. A reply time
  // that goes backwards counts as 0 elapsed.
  if (elapsed(time_us_, last_summary_us_) > kSummaryRowUs - 1) {
    last_summary_us_ = time_us_;
    return true;
  }
  return false;
}

void Summary::rate_control_row(const tavric_googcc::Response& response) {
  // The first reply logs without waiting, as no earlier row exists. Later ones are dropped until
  // kRateControlRowUs has passed since the last row written.
  if (last_rate_control_us_ && elapsed(time_us_, *last_rate_control_us_) < kRateControlRowUs) return;
  last_rate_control_us_ = time_us_;
  TAVRIC_INFO(kTarget, "native GoogCC rate control", {"media_ssrc", media_ssrc_}, {"time_us", time_us_},
              {"rc_state", diagnostic_text(response, "rcState")},
              {"link_capacity_bps", diagnostic_text(response, "linkCapacityBps")},
              {"link_capacity_upper_bps", diagnostic_text(response, "linkCapacityUpperBps")},
              {"acked_bps", diagnostic_text(response, "ackedBps")}, {"alr", diagnostic_text(response, "alr")},
              {"probe_active", diagnostic_text(response, "probeActive")},
              {"last_probe_bps", diagnostic_text(response, "lastProbeBps")},
              {"last_probe_failure", diagnostic_text(response, "lastProbeFailure")}, {"encoder_bps", encoder_bps_},
              {"pacer_bps", pacer_bps_});
}

void Summary::emit(bool final_row) {
  // The callback runs once, so the written, acked and lost figures in a row come from the same
  // reading. Without a callback all three print as "none".
  const std::optional<Filler> filler = filler_ ? std::optional<Filler>(filler_()) : std::nullopt;
  auto filler_text = [&filler](std::uint64_t Filler::*field) {
    return filler ? std::to_string((*filler).*field) : std::string("none");
  };
  // The class totals are joined into one bracketed field, so 1,200 bytes in class 1 alone starts
  // as [0,1200,0. The inbox mark uses a relaxed load because only its number is needed, with no
  // ordering against other memory.
  TAVRIC_INFO(
      kTarget, "native GoogCC owner summary", {"media_ssrc", media_ssrc_}, {"final_row", final_row},
      {"time_us", time_us_}, {"encoder_bps", encoder_bps_}, {"pacer_bps", pacer_bps_}, {"queue_bytes", queue_bytes_},
      {"peak_queue_bytes", peak_queue_bytes_}, {"pending_writes", pending_writes_},
      {"accepted_reports", accepted_reports_}, {"deferred_attempts", deferred_attempts_},
      {"peak_feedback_processing_us", peak_feedback_processing_us_},
      {"controller_feedback_calls", optional_text(controller_feedback_calls_)},
      {"controller_sent_calls", optional_text(controller_sent_calls_)},
      {"inflight_bytes", optional_text(inflight_bytes_)},
      {"physical_bytes_by_class", fmt::format("[{}]", fmt::join(physical_bytes_by_class_, ","))},
      {"source_reservation_process_counts", counts_ ? counts_() : std::string("none")},
      {"probes_complete", probes_complete_}, {"probes_aborted", probes_aborted_},
      {"filler_written", filler_text(&Filler::written)}, {"filler_acked", filler_text(&Filler::acked)},
      {"filler_lost", filler_text(&Filler::lost)},
      {"inbox_high_water", inbox_high_water_ ? inbox_high_water_->load(std::memory_order_relaxed) : std::size_t{0}});
  // Peaks cover the span since the previous summary, so they restart here, while the report, probe
  // and byte totals run on for the object's life.
  peak_queue_bytes_ = 0;
  peak_feedback_processing_us_ = 0;
}

}  // namespace tavric_host::native_googcc_root

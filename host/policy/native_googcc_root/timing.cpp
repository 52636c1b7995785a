/*
 * Folds a session's controller replies into time-weighted windows and logs a row for each finished
 * window until a row quota is spent. A reply passed to `observe` first closes the interval since
 * the previous reply, charged at the old rates and flags. Its releases and sends are then paired
 * by packet id to measure delays, and its own rates and flags take over for the next interval. Two
 * optional diagnostic blocks are read and printed through static field tables, all or nothing.
 * Destroying the live object writes one last row if quota remains.
 */
#include "host/policy/native_googcc_root/timing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <limits>
#include <span>
#include <utility>

#include "platform/log/log.h"

namespace tavric_host::native_googcc_root::timing {

namespace {

constexpr const char* kTarget = "tavric_host::native_googcc_root";

// F64: a ratio, kept by its bits in the row's integer.
enum class Kind : std::uint8_t { U8, U32, U64, I32, I64, F64 };
// `key` is looked up first in a JSON object, `name` second; `name` is also the label printed.
// `kind` sets both the accepted range and how the stored integer is printed.
struct Field {
  const char* name;
  const char* key;
  Kind kind;
};

// Order is part of the format: array input is matched by position and the text prints in this
// order. The declared size must equal the number of entries, since a larger one would leave null
// names at the end that `read` would look up.
constexpr std::array<Field, 12> kEventFields{{
    {"revision", "revision", Kind::U64},
    {"delay_at_us", "delayAtUs", Kind::I64},
    {"delay_bps", "delayBps", Kind::I64},
    {"delay_state", "delayState", Kind::I64},
    {"loss_at_us", "lossAtUs", Kind::I64},
    {"loss_bps", "lossBps", Kind::I64},
    {"loss_fraction256", "lossFraction256", Kind::I64},
    {"loss_expected_packets", "lossExpectedPackets", Kind::I64},
    {"probe_at_us", "probeAtUs", Kind::I64},
    {"probe_id", "probeId", Kind::I64},
    {"probe_bps", "probeBps", Kind::I64},
    {"probe_failure", "probeFailure", Kind::I64},
}};

// Makes the JSON key and the printed label the same word, so renaming an entry changes what is
// read as well as what is logged.
#define TAVRIC_LOSS_FIELD(name, kind) \
  { #name, #name, Kind::kind }
// Positional like the event table: an array must hold exactly 29 values in this order.
constexpr std::array<Field, 29> kLossFields{{
    // The controller session writes this one key in camelCase.
    {"at_us", "atUs", Kind::U64},
    TAVRIC_LOSS_FIELD(row, U32),
    TAVRIC_LOSS_FIELD(enabled, U8),
    TAVRIC_LOSS_FIELD(ready, U8),
    TAVRIC_LOSS_FIELD(in_alr, U8),
    TAVRIC_LOSS_FIELD(state, I32),
    TAVRIC_LOSS_FIELD(published_state, I32),
    TAVRIC_LOSS_FIELD(observations, U64),
    TAVRIC_LOSS_FIELD(estimate_bps, I64),
    TAVRIC_LOSS_FIELD(ack_bps, I64),
    TAVRIC_LOSS_FIELD(delay_bps, I64),
    TAVRIC_LOSS_FIELD(lower_bps, I64),
    TAVRIC_LOSS_FIELD(upper_bps, I64),
    TAVRIC_LOSS_FIELD(observation_send_us, I64),
    TAVRIC_LOSS_FIELD(hold_until_us, I64),
    TAVRIC_LOSS_FIELD(next_hold_us, I64),
    TAVRIC_LOSS_FIELD(hold_bps, I64),
    TAVRIC_LOSS_FIELD(recovery_until_us, I64),
    TAVRIC_LOSS_FIELD(recovery_limit_bps, I64),
    TAVRIC_LOSS_FIELD(best_bps, I64),
    TAVRIC_LOSS_FIELD(padding_since_us, I64),
    TAVRIC_LOSS_FIELD(padding_bps, I64),
    TAVRIC_LOSS_FIELD(average_loss, F64),
    TAVRIC_LOSS_FIELD(inherent_loss, F64),
    TAVRIC_LOSS_FIELD(previous_best_bps, I64),
    TAVRIC_LOSS_FIELD(winning_candidate_bps, I64),
    TAVRIC_LOSS_FIELD(after_loss_guard_bps, I64),
    TAVRIC_LOSS_FIELD(winning_candidate_inherent_loss, F64),
    TAVRIC_LOSS_FIELD(loss_guard_applied, I64),
}};
#undef TAVRIC_LOSS_FIELD

// u64 values above the signed range are kept by their bits, as is a ratio.
// The controller session writes its flags as booleans: they read as 0 or 1.
std::optional<std::int64_t> integer_of(const nlohmann::json& v, Kind kind) {
  // Whole numbers are accepted for a ratio as well, so 1 is stored as the bits of 1.0; a boolean
  // is refused here.
  if (kind == Kind::F64) {
    if (!v.is_number()) return std::nullopt;
    return std::bit_cast<std::int64_t>(v.get<double>());
  }
  // Must precede the integer test, which a JSON boolean fails.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (!v.is_number_integer()) return std::nullopt;
  // The unsigned test comes first because a value above the signed range would look negative when
  // read as a signed one.
  if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) {
    const auto u = v.get<std::uint64_t>();
    // For example, 300 is refused for U8 but fits U32, and 3'000'000'000 fits U32 but is refused
    // for I32.
    const std::uint64_t max = kind == Kind::U8    ? 0xFFU
                              : kind == Kind::U32 ? 0xFFFF'FFFFU
                              : kind == Kind::I32 ? 0x7FFF'FFFFU
                              : kind == Kind::I64 ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                                  : ~std::uint64_t{0};
    if (u > max) return std::nullopt;
    // A U64 of all ones is stored as -1; `text` casts it back before printing.
    return static_cast<std::int64_t>(u);
  }
  // Negative values alone get this far: -5 passes for I64 and I32, and is refused for the unsigned
  // kinds.
  const auto i = v.get<std::int64_t>();
  if (kind == Kind::I64) return i;
  if (kind == Kind::I32 && i >= std::numeric_limits<std::int32_t>::min()) return i;
  return std::nullopt;  // negative for an unsigned field
}

template <std::size_t N>
std::optional<Fields> read(const nlohmann::json& value, const std::array<Field, N>& table) {
  // One missing, mistyped or out-of-range member rejects the whole block, so a caller never sees a
  // partly filled `Fields`. Extra keys in an object are ignored, while an array of another length
  // is refused.
  Fields out;
  out.values.reserve(N);
  for (std::size_t i = 0; i < N; ++i) {
    const nlohmann::json* member = nullptr;
    if (value.is_array()) {
      if (value.size() != N) return std::nullopt;
      member = &value[i];
    } else if (value.is_object()) {
      auto found = value.find(table[i].key);
      if (found == value.end()) found = value.find(table[i].name);
      if (found == value.end()) return std::nullopt;
      member = &*found;
    } else {
      return std::nullopt;
    }
    const auto v = integer_of(*member, table[i].kind);
    if (!v) return std::nullopt;
    out.values.push_back(*v);
  }
  return out;
}

template <std::size_t N>
std::string text(const Fields& fields, const std::array<Field, N>& table) {
  // Gives text such as `{revision: 7, delay_at_us: -1, ...}`. The loop also stops at the end of
  // `values`, so a short `Fields` prints just what it has.
  std::string out = "{";
  for (std::size_t i = 0; i < N && i < fields.values.size(); ++i) {
    if (i > 0) out += ", ";
    const bool is_unsigned = table[i].kind == Kind::U64 || table[i].kind == Kind::U32 || table[i].kind == Kind::U8;
    if (table[i].kind == Kind::F64) {
      out += fmt::format("{}: {}", table[i].name, std::bit_cast<double>(fields.values[i]));
      continue;
    }
    out += is_unsigned ? fmt::format("{}: {}", table[i].name, static_cast<std::uint64_t>(fields.values[i]))
                       : fmt::format("{}: {}", table[i].name, fields.values[i]);
  }
  return out + "}";
}

// Once a sum overflows it stays at the maximum instead of wrapping to a small, plausible number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
}

// Null means the key is absent; a key holding JSON null still yields a pointer. The pointer
// reaches into the reply and is valid no longer than the reply's map entry.
const nlohmann::json* member(const tavric_googcc::Response& r, const char* key) {
  const auto found = r.other.find(key);
  return found == r.other.end() ? nullptr : &found->second;
}

// Booleans, negatives and floating values such as 5.0 give none, without counting as unknown.
std::optional<std::uint64_t> unsigned_member(const tavric_googcc::Response& r, const char* key) {
  const nlohmann::json* v = member(r, key);
  if (v == nullptr || !v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0)) {
    return std::nullopt;
  }
  return v->get<std::uint64_t>();
}

template <typename T>
std::string optional_text(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("none");
}

}  // namespace

// These four pair each block with its own table; reading with one and printing with the other
// would mislabel the values.
std::optional<Fields> controller_events(const nlohmann::json& value) { return read(value, kEventFields); }
std::optional<Fields> loss_state(const nlohmann::json& value) { return read(value, kLossFields); }
std::string controller_events_text(const Fields& fields) { return text(fields, kEventFields); }
std::string loss_state_text(const Fields& fields) { return text(fields, kLossFields); }

// Both window ends start at the first reply's time, so observing that reply adds a zero-length
// interval and just loads the starting state. The wall clock is logged beside the controller time
// so that later rows can be placed in real time.
Timing::Timing(std::uint32_t media_ssrc, const tavric_googcc::Response& first)
    : media_ssrc_(media_ssrc), begin_us_(first.time_us), end_us_(first.time_us) {
  observe(first);
  const auto wall =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  TAVRIC_INFO(kTarget, "native GoogCC timing armed", {"media_ssrc", media_ssrc_}, {"time_us", first.time_us},
              {"observed_wall_us", static_cast<std::int64_t>(wall)}, {"max_rows", kMaxRows});
}

// Clearing the source's `live_` leaves one object to write the final row. A member added to the
// class must be listed here too, or a move silently loses its value.
Timing::Timing(Timing&& other) noexcept
    : live_(std::exchange(other.live_, false)),
      media_ssrc_(other.media_ssrc_),
      rows_(other.rows_),
      begin_us_(other.begin_us_),
      end_us_(other.end_us_),
      pacer_bps_(other.pacer_bps_),
      encoder_bps_(other.encoder_bps_),
      queued_(other.queued_),
      pending_(other.pending_),
      probe_active_(other.probe_active_),
      cwnd_full_(other.cwnd_full_),
      next_send_us_(other.next_send_us_),
      window_(other.window_),
      slots_(other.slots_),
      controller_events_(std::move(other.controller_events_)),
      loss_state_(std::move(other.loss_state_)),
      requested_bps_(other.requested_bps_),
      effective_bps_(other.effective_bps_),
      cwnd_reduce_(other.cwnd_reduce_) {}

// The final row covers whatever has gathered since the last one, however short; `emit` drops it
// when the quota is already used up.
Timing::~Timing() {
  if (live_) emit(true);
}

// Counts releases still waiting for a matching send or discard.
std::size_t Timing::retained() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s.has_value(); }));
}

// Must run before the reply's own rates and flags are stored, since `dt` elapsed under the
// previous ones. 5'000 us at 20'000'000 bps adds 100'000'000'000 bit-us; dividing a window's sum
// by its length in microseconds gives the mean rate in bps.
void Timing::accumulate(std::uint64_t dt) {
  window_.pacer_bit_us = saturating_add(window_.pacer_bit_us, saturating_mul(dt, pacer_bps_));
  window_.encoder_bit_us = saturating_add(window_.encoder_bit_us, saturating_mul(dt, encoder_bps_));
  if (queued_) window_.queued_us = saturating_add(window_.queued_us, dt);
  if (pending_) window_.pending_us = saturating_add(window_.pending_us, dt);
  if (probe_active_) window_.probe_us = saturating_add(window_.probe_us, dt);
  if (cwnd_full_) window_.observed_cwnd_full_us = saturating_add(window_.observed_cwnd_full_us, dt);
}

void Timing::retain(const tavric_googcc::Response& response) {
  for (const tavric_googcc::Emission& e : response.emissions) {
    auto free = std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s.has_value(); });
    // With no free slot the release is forgotten and counted as unknown; its send, finding no slot
    // later, counts as unknown again.
    if (free == slots_.end()) {
      ++window_.unknown;
      continue;
    }
    *free = Slot{e.packet_id, static_cast<std::uint64_t>(std::max<std::int64_t>(e.emitted_at_us, 0))};
  }
}

void Timing::match_sends(const tavric_googcc::Response& response) {
  for (const tavric_googcc::Sent& s : response.sends) {
    window_.sends = saturating_add(window_.sends, 1);
    // The type indexes the byte array, so it is range-checked first. A send of another type still
    // adds to the charged bytes and is still matched below.
    if (s.type < 0 || s.type > 4) {
      ++window_.unknown;
    } else {
      auto& bytes = window_.physical_bytes[static_cast<std::size_t>(s.type)];
      bytes = saturating_add(bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(s.size_ip_bytes, 0)));
    }
    // A negative size counts as zero here and above; cast directly, it would become a huge
    // unsigned number.
    window_.charged_bytes = saturating_add(
        window_.charged_bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(s.pacer_charged_ip_bytes, 0)));
    auto slot = std::find_if(slots_.begin(), slots_.end(),
                             [&](const auto& x) { return x.has_value() && x->packet_id == s.packet_id; });
    if (slot == slots_.end()) {
      ++window_.unknown;
      continue;
    }
    // The slot is freed before the times are checked, so a send with unusable times does not hold
    // its place in the table.
    const std::uint64_t emitted = (*slot)->emitted_at_us;
    slot->reset();
    const auto sent = static_cast<std::uint64_t>(std::max<std::int64_t>(s.physical_send_time_us, 0));
    // The raw time is tested because the clamp has already turned a negative one into 0. The order
    // required is release, send, reply: 1'000, 1'400 and 2'000 give delays of 400 and 600, and
    // anything out of order would wrap in the subtractions.
    if (s.physical_send_time_us < 0 || emitted > sent || sent > response.time_us) {
      ++window_.unknown;
      continue;
    }
    window_.release_to_start_max_us = std::max(window_.release_to_start_max_us, sent - emitted);
    window_.start_to_account_max_us = std::max(window_.start_to_account_max_us, response.time_us - sent);
  }
  // A discarded packet gives its slot back without counting as unknown. Unlike a send, which frees
  // the first match, this frees all slots holding the id.
  for (const std::uint64_t discarded : response.discarded_packet_ids) {
    for (auto& slot : slots_) {
      if (slot && static_cast<std::uint64_t>(slot->packet_id) == discarded) slot.reset();
    }
  }
}

void Timing::take_diagnostics(const tavric_googcc::Response& response) {
  // A reply without diagnostics clears these three values but keeps the last event and loss
  // blocks, which later rows go on printing.
  if (response.other.empty()) {
    requested_bps_.reset();
    effective_bps_.reset();
    cwnd_reduce_.reset();
    return;
  }
  // An unreadable block counts as unknown and leaves the previous one in place.
  if (const nlohmann::json* v = member(response, "controllerEvents")) {
    if (auto events = controller_events(*v))
      controller_events_ = std::move(events);
    else
      ++window_.unknown;
  }
  if (const nlohmann::json* v = member(response, "lossState")) {
    if (auto loss = loss_state(*v))
      loss_state_ = std::move(loss);
    else
      ++window_.unknown;
  }
  // Replaced even when the key is missing, so a row shows none rather than an older value.
  requested_bps_ = unsigned_member(response, "requestedTargetBps");
  effective_bps_ = unsigned_member(response, "effectiveTargetBps");
  const nlohmann::json* ratio = member(response, "cwndReduceRatio");
  cwnd_reduce_ = ratio != nullptr && ratio->is_number() ? std::optional(ratio->get<double>()) : std::nullopt;
}

void Timing::observe(const tavric_googcc::Response& response) {
  // Once the quota is spent, replies are ignored entirely, probe rows included.
  if (rows_ >= kMaxRows) return;
  // Probe rows are logged before the time check, so a reply that arrives out of order still has
  // its probes recorded.
  if (const nlohmann::json* v = member(response, "probeTransitions")) {
    TAVRIC_INFO(kTarget, "native GoogCC probe transitions", {"media_ssrc", media_ssrc_}, {"time_us", response.time_us},
                {"probe_transitions", v->dump()});
  }
  if (const nlohmann::json* v = member(response, "probeEstimates")) {
    TAVRIC_INFO(kTarget, "native GoogCC probe estimates", {"media_ssrc", media_ssrc_}, {"time_us", response.time_us},
                {"probe_estimates", v->dump()});
  }
  // Time running backwards would wrap the unsigned difference below. Such a reply is counted and
  // otherwise dropped, its releases and sends included; an equal time is accepted and adds no
  // duration.
  if (response.time_us < end_us_) {
    ++window_.unknown;
    return;
  }
  accumulate(response.time_us - end_us_);
  // Compares with the send time announced by the previous reply, so it must come before
  // `next_send_us_` is replaced. Due at 10'000 and answered at 10'350 is 350 late; an early reply
  // counts as 0.
  if (response.event == "T" && next_send_us_) {
    const std::uint64_t late = response.time_us > *next_send_us_ ? response.time_us - *next_send_us_ : 0;
    window_.due_late_max_us = std::max(window_.due_late_max_us, late);
  }
  // Releases go in before sends are matched, so a packet released and sent within one reply finds
  // its slot.
  retain(response);
  match_sends(response);
  take_diagnostics(response);
  end_us_ = response.time_us;
  // From here on the state describes the interval that the next reply will close.
  pacer_bps_ = response.actual_pacer_bps;
  encoder_bps_ = response.encoder_target_bps;
  queued_ = response.queue_packets != 0;
  pending_ = response.pending_emissions != 0;
  // A negative time is treated as no send scheduled.
  next_send_us_ = response.next_send_time_us && *response.next_send_time_us >= 0
                      ? std::optional(static_cast<std::uint64_t>(*response.next_send_time_us))
                      : std::nullopt;
  const nlohmann::json* active = response.other.empty() ? nullptr : member(response, "probeActive");
  probe_active_ = active != nullptr && active->is_boolean() && active->get<bool>();
  const auto window =
      response.other.empty() ? std::nullopt : unsigned_member(response, "externalCongestionWindowBytes");
  const auto in_flight = response.other.empty() ? std::nullopt : unsigned_member(response, "inFlightBytes");
  // Both numbers are needed, and reaching the window exactly counts as full. Without diagnostics
  // the flag falls back to false.
  cwnd_full_ = window && in_flight && *in_flight >= *window;
  // Checked after the reply is folded in, so a window ends on a reply's time and may run longer
  // than `kWindowUs`; a long gap gives one long row, not several.
  if (end_us_ - begin_us_ >= kWindowUs) emit(false);
}

void Timing::emit(bool final_row) {
  if (rows_ >= kMaxRows) return;
  // Counted before logging, so rows are numbered from 1 and the last one allowed carries
  // `quota_exhausted`.
  ++rows_;
  TAVRIC_INFO(kTarget, "native GoogCC timing window", {"media_ssrc", media_ssrc_}, {"row", rows_},
              {"final_row", final_row}, {"quota_exhausted", rows_ == kMaxRows}, {"begin_us", begin_us_},
              {"end_us", end_us_}, {"pacer_bit_us", window_.pacer_bit_us}, {"encoder_bit_us", window_.encoder_bit_us},
              {"queued_us", window_.queued_us}, {"pending_us", window_.pending_us}, {"probe_us", window_.probe_us},
              {"observed_cwnd_full_us", window_.observed_cwnd_full_us}, {"sends", window_.sends},
              {"physical_bytes", fmt::format("[{}]", fmt::join(window_.physical_bytes, ","))},
              {"charged_bytes", window_.charged_bytes}, {"release_to_start_max_us", window_.release_to_start_max_us},
              {"start_to_account_max_us", window_.start_to_account_max_us},
              {"due_late_max_us", window_.due_late_max_us}, {"unknown", window_.unknown},
              {"retained_releases", static_cast<std::uint64_t>(retained())},
              {"controller_events", controller_events_ ? controller_events_text(*controller_events_) : "none"},
              {"loss_state", loss_state_ ? loss_state_text(*loss_state_) : "none"},
              {"requested_bps", optional_text(requested_bps_)}, {"effective_bps", optional_text(effective_bps_)},
              {"cwnd_reduce", optional_text(cwnd_reduce_)});
  // Sums and maxima restart, while rates, flags, waiting releases and diagnostics carry over. A
  // packet released in one window can thus be matched in the next, and the new window begins where
  // this one ended, with no gap.
  window_ = Window{};
  begin_us_ = end_us_;
}

}  // namespace tavric_host::native_googcc_root::timing

// The life of each probe request of a release owner, for an operator
// following the controller's probe work: from its exposure by the
// controller through its envelope, template, reservation and the guards
// that held it back, to its disposition (admitted, expired, trimmed, or an
// outcome the controller reports). One INFO row "native probe request
// disposition window" per half second at most, 360 in all, and a final row
// when the owner goes. Fixed tables: 8 tracked requests, 8 details a window;
// what does not fit is counted.
//
// Only built with `TAVRIC_NATIVE_GOOGCC_TIMING` exactly "1" when the owner
// is created; used from the owner's task alone, without locks. Times are the
// controller's clock in microseconds.
//
//   Telemetry telemetry(first.time_us);
//   telemetry.observe(response);                      // every controller output
//   telemetry.guard(true, id, Guard::NoWork, now_us);
//   telemetry.disposition(id, now_us, Disposition::Admitted, std::nullopt);
//   telemetry.emit(now_us, false);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "googcc/src/lib/response.h"
#include "host/policy/native_googcc_release/telemetry_window.h"

namespace tavric_host::native_googcc_release::probe_telemetry {

inline constexpr std::size_t kTracked = 8;
inline constexpr std::size_t kDetails = 8;
inline constexpr std::uint32_t kMaxRows = telemetry_window::kMaxRows;
inline constexpr std::uint64_t kWindowUs = telemetry_window::kWindowUs;

// Why a release of probe padding was held back.
enum class Guard : std::uint8_t {
  NoPolicy,
  SteadyOutstanding,
  ActiveProbe,
  DiscoveryOutstanding,
  RetryTime,
  PolicyRetired,
  NoCurrentTemplate,
  HeaderGeometry,
  CostGeometry,
  EnvelopeError,
  CutoffOverflow,
  TemplateCutoff,
  NoWork,
  WorkReservation,
};
inline constexpr std::size_t kGuards = 14;

enum class Disposition : std::uint8_t {
  Admitted,
  Expired,
  Trimmed,
  NativeComplete,
  NativeAborted,
  NativeAwaitingPhysical,
  NativeOther,
};
// "complete", "aborted", "awaiting-physical"; anything else is NativeOther.
Disposition native_disposition(std::string_view status);

std::string debug_text(Guard g);
std::string debug_text(Disposition d);

// The controller's records as a row prints them.
struct ProbeRequest {
  std::int32_t id = 0;
  std::uint64_t requested_at_us = 0;
  std::int64_t target_bps = 0;
  std::uint64_t duration_us = 0;
  std::uint64_t min_delta_us = 0;
  std::int32_t count = 0;
  static ProbeRequest of(const tavric_googcc::probe::ProbeRequest& r);
};
struct ProbeEnvelope {
  std::uint64_t min_ip_bytes = 0, max_group_ip_bytes = 0, max_ip_bytes = 0, max_train_us = 0;
  static ProbeEnvelope of(const tavric_googcc::probe::ProbeEnvelope& e);
};
struct PaddingTemplate {
  std::uint64_t template_id = 0, original_id = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t original_sequence = 0;
  std::uint32_t rtx_ssrc = 0;
  std::uint16_t stamped_header_bytes = 0, payload_bytes = 0;
  std::uint8_t max_padding_bytes = 0;
  std::uint64_t expires_us = 0;
  static PaddingTemplate of(const tavric_googcc::probe::PaddingTemplate& t);
};

struct Quote {
  std::uint64_t at_us = 0, requested_ip_bytes = 0;
  std::optional<std::uint64_t> limit;
  std::uint64_t bytes = 0, ready_bytes = 0, pending_bytes = 0;
  std::optional<std::uint64_t> service_age_us, encoder_bps, pacer_bps;
};

struct Request {
  ProbeRequest request;
  std::uint64_t exposed_at_us = 0;
  std::optional<ProbeEnvelope> envelope;
  std::optional<std::uint64_t> cutoff_us;
  std::optional<PaddingTemplate> padding_template;
  std::optional<std::pair<Guard, std::uint64_t>> first_guard, last_guard;
  std::array<std::uint64_t, kGuards> guard_counts{};
  std::optional<Quote> last_reservation_quote;
  std::optional<std::uint64_t> reservation_at_us, admitted_at_us;
};

struct Detail {
  std::int32_t id = 0;
  std::uint64_t at_us = 0;
  Disposition disposition = Disposition::Admitted;
  std::optional<std::uint64_t> physical_bytes;
  std::optional<Request> request;
};

// Saturating counters.
struct Counts {
  std::uint64_t exposed = 0, duplicate_exposures = 0, admitted = 0, expired = 0, trimmed = 0, native_events = 0,
                details_emitted = 0, details_dropped = 0, tracking_dropped = 0;
};

std::string debug_text(const ProbeRequest& r);
std::string debug_text(const ProbeEnvelope& e);
std::string debug_text(const PaddingTemplate& t);
std::string debug_text(const Quote& q);
std::string debug_text(const Request& r);
std::string debug_text(const Detail& d);
std::string debug_text(const Counts& c);

class Telemetry {
 public:
  explicit Telemetry(std::uint64_t now_us);

  void observe(const tavric_googcc::Response& output);
  void guard(bool tracking, std::int32_t id, Guard g, std::uint64_t at_us);
  void envelope(std::int32_t id, const tavric_googcc::probe::ProbeEnvelope& envelope,
                std::optional<std::uint64_t> cutoff_us);
  void padding_template(std::int32_t id, const tavric_googcc::probe::PaddingTemplate& t);
  void reservation(std::int32_t id, std::uint64_t at_us, const Quote& quote);
  void disposition(std::int32_t id, std::uint64_t at_us, Disposition d, std::optional<std::uint64_t> physical_bytes);
  // Writes the window's row when it is due (a final row always); returns
  // whether a row was written.
  bool emit(std::uint64_t at_us, bool final_row);

  const Counts& total() const noexcept { return total_; }
  const Counts& window() const noexcept { return delta_; }
  std::uint32_t rows() const noexcept { return windows_.rows(); }
  std::uint64_t max_seen_us() const noexcept { return max_seen_us_; }
  const std::optional<Request>& tracked(std::size_t slot) const { return requests_.at(slot); }
  const std::optional<Detail>& detail(std::size_t slot) const { return details_.at(slot); }

 private:
  std::optional<Request>* find(std::int32_t id);
  void seen(std::uint64_t at_us);
  bool rows_left() const noexcept { return windows_.rows_left(); }

  std::uint64_t max_seen_us_ = 0;
  std::array<std::optional<Request>, kTracked> requests_{};
  std::array<std::optional<Detail>, kDetails> details_{};
  std::optional<std::uint32_t> media_ssrc_;
  telemetry_window::RowWindows windows_;
  Counts delta_;
  Counts total_;
};

// The owner's telemetry: dropping it writes the final row (at the latest
// time it saw).
struct FinalRow {
  void operator()(Telemetry* telemetry) const;
};
using OwnedTelemetry = std::unique_ptr<Telemetry, FinalRow>;
OwnedTelemetry make_owned(std::uint64_t now_us);

}  // namespace tavric_host::native_googcc_release::probe_telemetry

// Time-weighted diagnostic rows of one native session's congestion
// controller, on only with TAVRIC_NATIVE_GOOGCC_TIMING=1: how long the pacer
// and encoder targets held, how long the queue, pending writes, probing and a
// full congestion window lasted, the bytes sent by emission type, how late
// timer commands ran, and the controller's latest events and loss state.
// One row per 100 ms of controller time, at most 1,800 a session.
//
//   timing::Timing timing(media_ssrc, configure_reply);   // "native GoogCC timing armed"
//   for (const auto& reply : replies) timing.observe(reply);
//   // dropping it writes the final row
//
// Single owner (the coordinator's task). Nothing fails: records that do not
// fit are counted in `unknown`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "googcc/src/lib/response.h"

namespace tavric_host::native_googcc_root::timing {

inline constexpr std::uint32_t kMaxRows = 1'800;
inline constexpr std::uint64_t kWindowUs = 100'000;
inline constexpr std::size_t kRetainedSlots = 64;

// A record the controller reports as an object of named members or as an
// array of its values in field order; each value an integer of its field's
// range. Printed as a structure with its field names.
struct Fields {
  std::vector<std::int64_t> values;
  friend bool operator==(const Fields&, const Fields&) = default;
};
std::optional<Fields> controller_events(const nlohmann::json& value);
std::optional<Fields> loss_state(const nlohmann::json& value);
std::string controller_events_text(const Fields& fields);
std::string loss_state_text(const Fields& fields);

class Timing {
 public:
  struct Window {
    std::uint64_t pacer_bit_us = 0, encoder_bit_us = 0, queued_us = 0, pending_us = 0, probe_us = 0,
                  observed_cwnd_full_us = 0, sends = 0;
    std::array<std::uint64_t, 5> physical_bytes{};
    std::uint64_t charged_bytes = 0, release_to_start_max_us = 0, start_to_account_max_us = 0, due_late_max_us = 0,
                  unknown = 0;
  };

  Timing(std::uint32_t media_ssrc, const tavric_googcc::Response& first);
  Timing(Timing&& other) noexcept;
  Timing& operator=(Timing&&) = delete;
  Timing(const Timing&) = delete;
  ~Timing();

  void observe(const tavric_googcc::Response& response);
  void emit(bool final_row);

  std::uint32_t rows() const { return rows_; }
  const Window& window() const { return window_; }
  std::uint64_t begin_us() const { return begin_us_; }
  std::size_t retained() const;
  bool probe_active() const { return probe_active_; }
  bool cwnd_full() const { return cwnd_full_; }

 private:
  struct Slot {
    std::int64_t packet_id = 0;
    std::uint64_t emitted_at_us = 0;
  };
  void accumulate(std::uint64_t dt);
  void retain(const tavric_googcc::Response& response);
  void match_sends(const tavric_googcc::Response& response);
  void take_diagnostics(const tavric_googcc::Response& response);

  bool live_ = true;
  std::uint32_t media_ssrc_;
  std::uint32_t rows_ = 0;
  std::uint64_t begin_us_ = 0, end_us_ = 0;
  std::uint64_t pacer_bps_ = 0, encoder_bps_ = 0;
  bool queued_ = false, pending_ = false, probe_active_ = false, cwnd_full_ = false;
  std::optional<std::uint64_t> next_send_us_;
  Window window_;
  std::array<std::optional<Slot>, kRetainedSlots> slots_{};
  std::optional<Fields> controller_events_, loss_state_;
  std::optional<std::uint64_t> requested_bps_, effective_bps_;
  std::optional<double> cwnd_reduce_;
};

}  // namespace tavric_host::native_googcc_root::timing

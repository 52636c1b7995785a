// One host-admitted probe: a byte budget and a deadline the pacer's probe
// packets are reserved against, the physical writes the host announces and
// completes, and the verdict once emissions close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>

namespace tavric_googcc {

class ProbeTransaction {
 public:
  enum class State : int { kOpen = 0, kAwaitingPhysical = 1, kComplete = 2, kAborted = 3 };
  static constexpr size_t kMaxOpenReservations = 64;
  static constexpr int64_t kMaxCompletionLagUs = 10'000;

  // Throws std::invalid_argument "invalid finite probe reservation" on bad bounds.
  ProbeTransaction(int32_t cluster_id, int64_t deadline_us, int64_t budget_bytes, int64_t min_bytes, int64_t target_bps,
                   int64_t min_probes);

  // False when the reservation does not fit; throws "duplicate probe emission".
  bool Reserve(int64_t emission_id, int64_t ip_bytes, int64_t send_time_us, int64_t now_us);
  bool Announce(int64_t emission_id, int64_t time_us);
  // Throws "unknown probe completion" when the emission holds no reservation.
  void Complete(int64_t emission_id, bool success, int64_t time_us);
  void CloseEmissions();
  bool ReturnUnannounced(int64_t emission_id);
  void Abort() {
    state_ = State::kAborted;
    emissions_closed_ = true;
  }
  // Deadline servicing; true the first time it acts.
  bool ServiceDeadline(int64_t now_us);

  int32_t cluster_id() const { return cluster_id_; }
  int64_t deadline_us() const { return deadline_us_; }
  State state() const { return state_; }
  int64_t reserved_bytes() const { return reserved_bytes_; }
  int64_t completed_bytes() const { return completed_bytes_; }
  int64_t completed_probes() const { return completed_probes_; }
  int64_t budget_bytes() const { return budget_bytes_; }
  bool emissions_closed() const { return emissions_closed_; }
  size_t open_reservations() const { return reservations_.size(); }
  bool HasReservation(int64_t emission_id) const { return reservations_.contains(emission_id); }
  bool HasUnannounced() const;
  int64_t remaining_budget() const { return budget_bytes_ - reserved_bytes_; }

 private:
  struct Reservation {
    int64_t ip_bytes = 0;
    int64_t send_time_us = 0;
    bool announced = false;
  };
  void DecideIfDrained();

  int32_t cluster_id_;
  int64_t deadline_us_;
  int64_t budget_bytes_;
  int64_t min_bytes_;
  int64_t target_bps_;
  int64_t min_probes_;
  int64_t reserved_bytes_ = 0;
  int64_t completed_bytes_ = 0;
  int64_t completed_probes_ = 0;
  int64_t last_completed_send_us_ = std::numeric_limits<int64_t>::min();
  int64_t first_completion_us_ = -1;
  bool emissions_closed_ = false;
  bool deadline_serviced_ = false;
  State state_ = State::kOpen;
  std::map<int64_t, Reservation> reservations_;
};

}  // namespace tavric_googcc

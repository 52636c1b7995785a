/*
 * Follows one probe's packets from reservation through announcement to completion and settles on
 * complete or aborted. Reserve charges the budget, Announce marks a packet as being written, and
 * Complete removes the reservation and checks its timing. A probe can complete only after
 * CloseEmissions and once no reservation is left. A bad completion or a returned packet aborts it
 * at once, and an aborted probe never recovers.
 */
#include "googcc/native/session/probe_transaction.h"

#include <stdexcept>

namespace tavric_googcc {

namespace {
__extension__ using Wide = __int128;
}  // namespace

ProbeTransaction::ProbeTransaction(int32_t cluster_id, int64_t deadline_us, int64_t budget_bytes, int64_t min_bytes,
                                   int64_t target_bps, int64_t min_probes)
    : cluster_id_(cluster_id),
      deadline_us_(deadline_us),
      budget_bytes_(budget_bytes),
      min_bytes_(min_bytes),
      target_bps_(target_bps),
      min_probes_(min_probes) {
  if (cluster_id < 0 || deadline_us < 0 || budget_bytes < 1 || budget_bytes > 2'147'483'647 || min_bytes < 1 ||
      min_bytes > budget_bytes || min_probes < 1 || target_bps < 1) {
    throw std::invalid_argument("invalid finite probe reservation");
  }
}

bool ProbeTransaction::Reserve(int64_t emission_id, int64_t ip_bytes, int64_t send_time_us, int64_t now_us) {
  if (reservations_.contains(emission_id)) throw std::invalid_argument("duplicate probe emission");
  // Reserved bytes are never given back, so completed packets still count against the budget. With
  // 9,000 of 10,000 reserved, 1,001 is refused and 1,000 fits.
  if (state_ != State::kOpen || emissions_closed_ || ip_bytes < 1 || now_us >= deadline_us_ ||
      ip_bytes > budget_bytes_ - reserved_bytes_ || reservations_.size() >= kMaxOpenReservations) {
    return false;
  }
  reservations_.emplace(emission_id, Reservation{.ip_bytes = ip_bytes, .send_time_us = send_time_us});
  reserved_bytes_ += ip_bytes;
  return true;
}

bool ProbeTransaction::Announce(int64_t emission_id, int64_t time_us) {
  const auto it = reservations_.find(emission_id);
  if (it == reservations_.end() || it->second.announced || state_ != State::kOpen || time_us >= deadline_us_) {
    return false;
  }
  it->second.announced = true;
  return true;
}

void ProbeTransaction::Complete(int64_t emission_id, bool success, int64_t time_us) {
  const auto it = reservations_.find(emission_id);
  if (it == reservations_.end()) throw std::invalid_argument("unknown probe completion");
  const Reservation reservation = it->second;
  // Erased before the checks, so a completion arriving on an aborted probe still frees its entry
  // and DecideIfDrained sees only what is left.
  reservations_.erase(it);
  // time_us is the caller's stamp: after ServiceDeadline a completion stamped before the deadline
  // can still count, while one stamped exactly at it aborts.
  if (!reservation.announced || !success || time_us < reservation.send_time_us ||
      time_us - reservation.send_time_us > kMaxCompletionLagUs || time_us >= deadline_us_) {
    Abort();
    return;
  }
  if (state_ == State::kAborted) return;
  // Packets sharing the last completed send time join that probe: they add bytes but neither raise
  // the probe count nor face the rate check.
  if (reservation.send_time_us == last_completed_send_us_) {
    completed_bytes_ += reservation.ip_bytes;
  } else {
    // Only bytes completed before this probe span the gap since the first completion: 3,000 bytes
    // at 8 Mbit/s give 3,000 µs, so 2,000 to 13,000 µs passes.
    const int64_t bytes_before = completed_bytes_;
    ++completed_probes_;
    if (first_completion_us_ < 0) {
      first_completion_us_ = time_us;
    } else {
      // Probes must leave at the cluster's rate: far earlier or later than
      // that spacing measures something else.
      const int64_t expected_us = static_cast<int64_t>(static_cast<Wide>(bytes_before) * 8'000'000 / target_bps_);
      const int64_t elapsed_us = time_us - first_completion_us_;
      if (elapsed_us < expected_us - 1'000 || elapsed_us > expected_us + 10'000) {
        Abort();
        return;
      }
    }
    completed_bytes_ += reservation.ip_bytes;
    last_completed_send_us_ = reservation.send_time_us;
  }
  DecideIfDrained();
}

void ProbeTransaction::DecideIfDrained() {
  if (state_ == State::kAborted || !emissions_closed_ || !reservations_.empty()) return;
  state_ = (completed_bytes_ < min_bytes_ || completed_probes_ < min_probes_) ? State::kAborted : State::kComplete;
}

void ProbeTransaction::CloseEmissions() {
  emissions_closed_ = true;
  DecideIfDrained();
}

bool ProbeTransaction::ReturnUnannounced(int64_t emission_id) {
  const auto it = reservations_.find(emission_id);
  // An announced packet has to end through Complete, so it is refused here without aborting the
  // probe.
  if (it == reservations_.end() || it->second.announced) return false;
  reservations_.erase(it);
  Abort();
  return true;
}

bool ProbeTransaction::HasUnannounced() const {
  for (const auto& [id, reservation] : reservations_) {
    if (!reservation.announced) return true;
  }
  return false;
}

bool ProbeTransaction::ServiceDeadline(int64_t now_us) {
  if (now_us < deadline_us_ || deadline_serviced_ || (state_ != State::kOpen && state_ != State::kAwaitingPhysical)) {
    return false;
  }
  deadline_serviced_ = true;
  // Announce refuses any time from the deadline on, so a packet still unannounced now could never
  // complete validly.
  if (!emissions_closed_ || HasUnannounced()) {
    Abort();
    return true;
  }
  state_ = State::kAwaitingPhysical;
  if (reservations_.empty()) {
    state_ = (completed_bytes_ < min_bytes_ || completed_probes_ < min_probes_) ? State::kAborted : State::kComplete;
  }
  return true;
}

}  // namespace tavric_googcc

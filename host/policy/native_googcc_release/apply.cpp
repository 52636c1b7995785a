// Folding one controller reply into the release owner.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "host/policy/native_googcc_release/owner.h"
#include "host/policy/native_googcc_release/packet_class.h"

namespace tavric_host::native_googcc_release {

namespace {

// Padding made by the pacer has a negative packet id; an emission with an id of 0 or more is not
// counted as generated.
bool generated(const tavric_googcc::Emission& e) { return e.type == emission_type::kPacerPadding && e.packet_id < 0; }

// A probe emission names a cluster that fits a signed 32-bit id.
std::optional<std::int32_t> probe_cluster(const tavric_googcc::Emission& e) {
  const std::int64_t id = e.pacing_info.probe_cluster_id;
  // For example, -1 gives none and the emission is treated as steady, 2147483647 is a valid
  // cluster, and 2147483648 gives none again.
  if (id < 0 || id > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(id);
}

std::uint64_t ip_bytes(const tavric_googcc::Emission& e) {
  // A plain cast would turn -1 into 18446744073709551615 bytes of work, so negative sizes count as
  // 0.
  return e.size_ip_bytes > 0 ? static_cast<std::uint64_t>(e.size_ip_bytes) : 0;
}

}  // namespace

// Finds who pays for an emission. An empty optional means it goes out without a new share of work;
// an error means an owner was needed but is missing or has too little left, and it ends apply().
Result<std::optional<native_source_work::Packet>> ReleaseOwner::take_work(const tavric_googcc::Emission& e) {
  using Out = std::optional<native_source_work::Packet>;
  if (!probe_) {
    // Without probe state only generated padding is charged, and only if source work is attached.
    if (!generated(e) || !source_work_) return Out{};
    std::optional<native_source_work::Packet> packet = source_work_->independent_packet(ip_bytes(e));
    if (!packet) return std::unexpected(error("padding work owner closed or cost invalid"));
    return Out{std::move(packet)};
  }
  if (const std::optional<std::int32_t> cluster = probe_cluster(e)) {
    if (!probe_->active_probe || probe_->active_probe->cluster != *cluster) {
      return std::unexpected(error("emission has no finite probe owner"));
    }
    // A reference, so the bytes are drawn from the live reservation and the cluster's next
    // emission sees what remains.
    std::optional<native_source_work::OptionalReservation>& reservation = probe_->active_probe->reservation;
    if (generated(e)) {
      std::optional<native_source_work::Packet> packet = reservation ? reservation->packet(ip_bytes(e)) : std::nullopt;
      if (!packet) return std::unexpected(error("probe emission exceeds reserved work"));
      return Out{std::move(packet)};
    }
    // A packet that was not generated uses up the cluster's reserved bytes but gets no new work
    // packet.
    if (!reservation || !reservation->consume_existing(ip_bytes(e))) {
      return std::unexpected(error("probe media exceeds reserved envelope"));
    }
    return Out{};
  }
  if (!generated(e)) return Out{};
  if (!e.optional_permit_id) return std::unexpected(error("steady emission missing permit"));
  // A negative id becomes a huge number here, which is why both uses below test the sign first.
  const auto permit = static_cast<std::uint64_t>(*e.optional_permit_id);
  if (*e.optional_permit_id >= 0 && probe_->discovery_permit(permit)) {
    // A refused discovery packet is no failure: the write goes without a share.
    return Out{probe_->discovery->reservation.packet(ip_bytes(e), platform::runtime::now())};
  }
  if (*e.optional_permit_id >= 0 && probe_->active_padding && probe_->active_padding->permit == permit) {
    std::optional<native_source_work::OptionalReservation>& reservation = probe_->active_padding->reservation;
    std::optional<native_source_work::Packet> packet = reservation ? reservation->packet(ip_bytes(e)) : std::nullopt;
    if (!packet) return std::unexpected(error("steady emission exceeds one-packet reservation"));
    return Out{std::move(packet)};
  }
  return std::unexpected(error("steady emission has no admitted owner"));
}

// Applies the reply in a fixed order: observers, returned emissions, probe requests, discards, new
// emissions, then the events that close their owners. An error returns midway, keeping the changes
// made so far and leaving the reply out of `responses`.
Result<void> ReleaseOwner::apply(tavric_googcc::Response response, Responses& responses) {
  pacer_next_send_ = response.next_send_time_us;
  // The trace and the telemetry must see the reply before its emissions are cleared further down.
  if (service_trace_) service_trace_->response(response, response.timing.submitted_us, response.timing.finished_us);
  if (probe_telemetry_) {
    probe_telemetry_->observe(response);
    (void)probe_telemetry_->emit(response.time_us, false);
  }
  if (steady_telemetry_) {
    steady_telemetry_->observe(response);
    (void)steady_telemetry_->emit(
        response.time_us,
        {.queued_media = queued_.size(), .ready_emissions = pending_.size(), .recovery_padding_blocked = gate_closed_});
  }

  if (!response.returned_emission_ids.empty()) {
    const std::unordered_set<std::uint64_t> returned(response.returned_emission_ids.begin(),
                                                     response.returned_emission_ids.end());
    // Runs ahead of the bound check, so returned emissions make room for the new ones. Erasing an
    // entry also destroys the work it holds.
    std::erase_if(pending_, [&](const PendingEmission& p) { return returned.contains(p.emission.emission_id); });
  }

  if (probe_) {
    for (const tavric_googcc::probe::ProbeRequest& request : response.probe_requests) {
      // Compares with the requests still queued only, so an id that has left the queue can be
      // added again.
      const bool known = std::ranges::any_of(probe_->requests, [&](const auto& r) { return r.id == request.id; });
      if (!known) probe_->requests.push_back(request);
    }
    while (probe_->requests.size() > kMaxQueuedProbeRequests) {
      // A copy, because pop_front() destroys the element and its id is needed afterwards.
      const tavric_googcc::probe::ProbeRequest oldest = probe_->requests.front();
      probe_->requests.pop_front();
      note_disposition(oldest.id, response.time_us, disposition::kTrimmed);
      if (probe_->startup_armed && !probe_->startup_resolved && probe_->startup_probe_id == oldest.id) {
        probe_->resolve_startup("trimmed", oldest.id, response.time_us);
      }
    }
  }

  for (const std::uint64_t raw : response.discarded_packet_ids) {
    const auto id = static_cast<std::int64_t>(raw);
    auto found = queued_.find(id);
    // Skips unknown ids, and the second of two equal ids, since the first has already erased the
    // entry.
    if (found == queued_.end()) continue;
    // Moved out before the erase, which would otherwise destroy the answer sender.
    Queued queued = std::move(found->second);
    queued_.erase(found);
    const bool retired = std::ranges::any_of(response.repair_retired, [&](const auto& r) { return r.packet_id == id; });
    if (!queued.answer) continue;
    // A retired repair wins over a withdrawable packet. Both are result values, while the last
    // case is an error text, on which a waiting attempt_write() leaves its guard uncompleted and
    // so stops the sender.
    Answer answer = retired ? Answer(RepairRetired{})
                    : queued.withdrawable
                        ? Answer(Withdrawn{})
                        : Answer(std::unexpected(std::string("packet discarded before physical write")));
    (void)queued.answer->send(std::move(answer));
  }

  // Tested before any work is taken, so an oversized reply draws on no reservation. Reaching the
  // limit exactly is allowed.
  if (pending_.size() + response.emissions.size() > kMaxPendingEmissions) {
    return std::unexpected(error("release ownership bound exceeded"));
  }
  for (const tavric_googcc::Emission& emission : response.emissions) {
    Result<std::optional<native_source_work::Packet>> work = take_work(emission);
    if (!work) return std::unexpected(work.error());
    pending_.push_back(PendingEmission{emission, std::move(*work)});
  }
  // The emissions now live in pending_ with their work, so the reply is passed on without them.
  response.emissions.clear();

  if (probe_) {
    for (const tavric_googcc::probe::PaddingEvent& event : response.padding_events) {
      if (event.id < 0) continue;
      const auto permit = static_cast<std::uint64_t>(event.id);
      if (probe_->discovery_permit(permit)) probe_->discovery->phase = Discovery::Phase::Admitted;
      // Must follow the take_work() loop: an emission in this same reply may still need the
      // permit, and without it would fail as having no admitted owner.
      if (probe_->active_padding && probe_->active_padding->permit == permit) probe_->active_padding.reset();
    }
    for (const tavric_googcc::probe::ProbeEvent& event : response.probe_events) {
      if (!probe_->active_probe || probe_->active_probe->cluster != event.id) continue;
      // Whatever its state, an event for the active cluster ends it. As with padding, this waits
      // until the reply's own emissions have drawn on the reservation.
      probe_->active_probe.reset();
      const bool startup = probe_->startup_armed && probe_->startup_probe_id == event.id;
      if (event.state == "complete" || event.state == "awaiting-physical") {
        // Only the first such event starts the deadline, 1,000,000 after the event's time: at_us
        // 5,000,000 gives 6,000,000.
        if (startup && probe_->startup_phase == 0) {
          probe_->startup_phase = 1;
          probe_->startup_deadline = saturating_add(event.at_us, 1'000'000);
        }
      } else if (startup && !probe_->startup_resolved) {
        probe_->resolve_startup("aborted", event.id, event.at_us);
      }
    }
    if (auto events = response.other.find("controllerEvents"); events != response.other.end()) {
      const nlohmann::json& value = events->second;
      const nlohmann::json* probe_id = nullptr;
      // The lookup needs the contains() test, as operator[] on a const JSON object has undefined
      // behaviour for an absent key.
      if (value.is_object() && value.contains("probeId")) probe_id = &value["probeId"];
      if (probe_id && probe_id->is_number_integer() && !probe_->startup_resolved) {
        const auto id = probe_id->get<std::int64_t>();
        // Ids outside the range 0 to 2147483647 are ignored, the same range probe_cluster()
        // accepts.
        if (id >= 0 && id <= std::numeric_limits<std::int32_t>::max()) {
          probe_->resolve_startup("result", id, response.time_us);
        }
      }
    }
  }

  responses.push_back(std::move(response));
  return {};
}

}  // namespace tavric_host::native_googcc_release

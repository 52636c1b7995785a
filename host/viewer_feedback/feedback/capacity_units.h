// The capacity book's units by owner key, as the hub hands them out
// (`hub->capacity_units()`): data-channel units reserved, normalized at their
// wire size and cleared, the source geometry of a base key, and the tickets
// through which a frame-stream unit takes part in the running frame capacity
// measurement. The book, the route evidence and the lane table are the hub's.
//
//   if (auto ticket = hub->capacity_units().wt_frame_capacity_ticket(sid, epoch, unit)) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/feedback/capacity_plan.h"
#include "host/viewer_feedback/feedback/carrier_bindings.h"

namespace tavric_host::feedback {

class SessionFeedback;

// A frame-stream probe unit's claim on the running frame capacity
// measurement: the book's owner key and its frame window's end.
struct WtFrameProbeTicket {
  dc_capacity::ProbeKey ticket;
  Instant deadline;
  bool operator==(const WtFrameProbeTicket&) const = default;
};

class CapacityUnits {
 public:
  explicit CapacityUnits(SessionFeedback& hub) : hub_(hub) {}
  CapacityUnits(const CapacityUnits&) = delete;
  CapacityUnits& operator=(const CapacityUnits&) = delete;

  // Capacity-book units by owner key (dc_capacity_units.cpp): another key or
  // no book changes nothing.
  bool reserve_dc_capacity_unit(const dc_capacity::ProbeKey& key, dc_capacity::UnitId unit, std::uint64_t bytes,
                                std::optional<Instant> at, Instant now);
  // The viewer's receipt of a media or chroma unit of the lane (sid, epoch),
  // stamped `recv_us` in its clock: credited to the book when it is that
  // lane's and takes it; the book's probe id then, none otherwise.
  std::optional<std::uint32_t> credit_capacity_receipt(std::uint32_t sid, std::uint32_t epoch, dc_capacity::UnitId unit,
                                                       std::uint64_t recv_us, Instant now);
  // Drops the book when it is this key's.
  void clear_dc_capacity_probe(const dc_capacity::ProbeKey& key);
  // A unit the data-channel writer handed to its lane, sized as it went on
  // the wire: `unit_class` 0 base media and 1 enhancement media (the frame
  // id is `unit_word`), 2 a probe marker (`probe_seq`). Normalized into the
  // book only while the association's route is still `route`, the book is
  // this key's and the book takes it; `plan_live` (the media plan's owner,
  // absent without a plan) and `still_valid` (the writer's) become the
  // book's two checks. False, with nothing kept, otherwise.
  bool normalize_dc_capacity_unit(const dc_capacity::ProbeKey& key, std::uint16_t unit_class, std::uint16_t probe_seq,
                                  std::uint32_t unit_word, const DcRouteIdentity& route, std::uint64_t total_wire,
                                  std::uint64_t last_unit_wire, std::uint64_t payload,
                                  std::optional<dc_capacity::DcCodecProfile> profile, std::function<bool()> plan_live,
                                  std::function<bool()> still_valid);
  // The geometry of a base key the writer handed whole: kept (replacing the
  // last) when it is present and not partial, its sizes are 0 < a <= b, the
  // association's route is still the one it names, its own check holds and
  // its (sid, epoch) is a live lane. False, dropped, otherwise.
  bool note_dc_source_geometry(std::shared_ptr<const dc_capacity::DcSourceGeometry> geometry);
  // The book of this key is present and every unit it holds has completed.
  bool wt_frame_marker_ready(const dc_capacity::ProbeKey& key);
  // A frame-stream unit takes part in the running frame capacity
  // measurement only through a ticket: the owner key of the book that holds
  // its unit. Every ticketed unit ends in exactly one complete or abandon.
  // No tickets without the frame-probe capability, or for another lane.
  std::optional<dc_capacity::ProbeKey> wt_frame_capacity_ticket(std::uint32_t sid, std::uint32_t epoch,
                                                                dc_capacity::UnitId unit);
  // A probe unit's ticket also carries the instant by which the unit must
  // have started: the end of the measurement's frame window.
  std::optional<WtFrameProbeTicket> wt_frame_probe_ticket(std::uint32_t sid, std::uint32_t epoch,
                                                          std::uint16_t probe_seq);
  // Both act only on the book the ticket names; completion answers whether
  // the book took it.
  bool complete_dc_capacity_unit(const dc_capacity::ProbeKey& ticket, dc_capacity::UnitId unit, Instant at);
  void abandon_dc_capacity_unit(const dc_capacity::ProbeKey& ticket, dc_capacity::UnitId unit);

 private:
  SessionFeedback& hub_;
};

}  // namespace tavric_host::feedback

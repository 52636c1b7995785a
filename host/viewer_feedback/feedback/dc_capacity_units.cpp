// Capacity-book units by owner key: booking a unit into the running book,
// normalizing it to what the data-channel writer really sent, dropping the
// book of a withdrawn probe, and whether a frame-stream marker may follow
// the units already in the book; and the source geometry the writer notes
// after a base key.
#include <mutex>
#include <utility>

#include "host/viewer_feedback/dc_capacity/source_geometry.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {

bool CapacityUnits::reserve_dc_capacity_unit(const dc_capacity::ProbeKey& key, dc_capacity::UnitId unit,
                                             std::uint64_t bytes, std::optional<Instant> at, Instant now) {
  std::lock_guard lock(hub_.capacity_book_mutex_);
  if (!hub_.capacity_book_ || !(hub_.capacity_book_->key() == key)) return false;
  return hub_.capacity_book_->reserve_inner(unit, bytes, at, now);
}

std::optional<std::uint32_t> CapacityUnits::credit_capacity_receipt(std::uint32_t sid, std::uint32_t epoch,
                                                                    dc_capacity::UnitId unit, std::uint64_t recv_us,
                                                                    Instant now) {
  std::lock_guard lock(hub_.capacity_book_mutex_);
  auto& book = hub_.capacity_book_;
  if (!book || book->key().sid != sid || book->key().epoch != epoch) return std::nullopt;
  if (!book->receipt(unit, recv_us, now)) return std::nullopt;
  return book->key().probe_id;
}

namespace {

std::optional<dc_capacity::UnitId> capacity_unit_id(std::uint16_t unit_class, std::uint16_t probe_seq,
                                                    std::uint32_t unit_word) {
  switch (unit_class) {
    case 0: return dc_capacity::UnitId::media(unit_word);
    case 1: return dc_capacity::UnitId::chroma(unit_word);
    case 2: return dc_capacity::UnitId::marker(probe_seq);
    default: return std::nullopt;
  }
}

dc_capacity::SharedPredicate shared_check(std::function<bool()> check) {
  if (!check) return nullptr;
  return std::make_shared<const std::function<bool()>>(std::move(check));
}

}  // namespace

bool CapacityUnits::normalize_dc_capacity_unit(const dc_capacity::ProbeKey& key, std::uint16_t unit_class,
                                               std::uint16_t probe_seq, std::uint32_t unit_word,
                                               const DcRouteIdentity& route, std::uint64_t total_wire,
                                               std::uint64_t last_unit_wire, std::uint64_t payload,
                                               std::optional<dc_capacity::DcCodecProfile> profile,
                                               std::function<bool()> plan_live, std::function<bool()> still_valid) {
  const std::optional<dc_capacity::UnitId> unit = capacity_unit_id(unit_class, probe_seq, unit_word);
  if (!unit) return false;
  // The route is read with no hub lock held: an unbound reader refuses.
  const std::optional<DcRouteIdentity> current = hub_.carriers_->dc_route();
  if (!current || !(*current == route)) return false;
  std::lock_guard lock(hub_.capacity_book_mutex_);
  if (!hub_.capacity_book_ || !(hub_.capacity_book_->key() == key)) return false;
  return hub_.capacity_book_->normalize_dc_unit(
      *unit, dc_capacity::SourceBinding{route.a, route.b, route.c}, total_wire, last_unit_wire, payload,
      std::move(profile), shared_check(std::move(plan_live)), shared_check(std::move(still_valid)));
}

bool CapacityUnits::note_dc_source_geometry(std::shared_ptr<const dc_capacity::DcSourceGeometry> geometry) {
  if (!geometry || !geometry->present || geometry->partial) return false;
  if (geometry->size_a == 0 || geometry->size_a > geometry->size_b) return false;
  const std::optional<DcRouteIdentity> route = hub_.carriers_->dc_route();
  if (!route || !(*route == DcRouteIdentity{geometry->route_a, geometry->route_b, geometry->route_c})) return false;
  if (!geometry->current || !geometry->current()) return false;
  {
    std::lock_guard lock(hub_.inner_mutex_);
    const auto e = hub_.inner_.epochs.find(geometry->sid);
    if (e == hub_.inner_.epochs.end() || e->second != geometry->epoch) return false;
  }
  hub_.carriers_->note_dc_source_geometry(std::move(geometry));
  return true;
}

void CapacityUnits::clear_dc_capacity_probe(const dc_capacity::ProbeKey& key) {
  std::lock_guard lock(hub_.capacity_book_mutex_);
  if (hub_.capacity_book_ && hub_.capacity_book_->key() == key) hub_.capacity_book_.reset();
}

bool CapacityUnits::wt_frame_marker_ready(const dc_capacity::ProbeKey& key) {
  std::lock_guard lock(hub_.capacity_book_mutex_);
  if (!hub_.capacity_book_ || !(hub_.capacity_book_->key() == key)) return false;
  // An abandoned unit has already spoiled the measurement: no marker is
  // worth sending into it, so only a book whose every unit completed is
  // ready.
  const dc_capacity::DiagnosticCounts counts = hub_.capacity_book_->diagnostic_counts();
  for (const dc_capacity::CapacityUnitCounts& kind : counts.kinds) {
    if (kind.completed_units != kind.offered_units) return false;
  }
  return true;
}

}  // namespace tavric_host::feedback

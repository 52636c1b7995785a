/*
 * Admits audio packets into a Work one at a time. reserve_audio checks the installed allocation,
 * charges the bytes to the Work's total and takes the single permit slot in one pass under the
 * state lock. The Permit then checks itself against whatever allocation the Work holds at each
 * current() call. Packet and permit live apart: dropping the permit frees the slot, while the
 * bytes stay with the packet.
 */
#include "host/media/native_source_work/audio/permit.h"

#include <algorithm>

namespace tavric_host::native_source_work::audio {

namespace {

// A null scope is not current; a scope without a fence passes on its live flag alone.
bool scope_current(const ladder_alloc::network::AudioScope* scope) {
  return scope && scope->live.load(std::memory_order_acquire) && (!scope->fence || scope->fence->current());
}

// Without a grant there is no window to miss; with one, valid_until itself is already outside.
bool in_window(const ladder_alloc::network::NativeAudioAllowance& a, Instant t) {
  return !a.grant || (a.grant->valid_from <= t && t < a.grant->valid_until);
}

bool serviced(const State& s) { return s.source_service && s.source_service->pacer_bps != 0; }

}  // namespace

// An expired control fails too, because lock() then gives null. The demand must fit under all
// three caps: with 64,000, 80,000 and 100,000, a demand of 64,000 holds and 64,001 does not.
bool Allocation::current(Instant t) const {
  const auto settings = control.lock();
  if (!settings || settings->settings_generation() != settings_generation) return false;
  if (!ladder_alloc::network::is_live(allowance.live) || !scope_current(allowance.scope.get())) return false;
  if (!in_window(allowance, t)) return false;
  return demand_bps != 0 && demand_bps <= allowance.audio_ip_bps && demand_bps <= allowance.total_ip_bps &&
         demand_bps <= ceiling_bps;
}

void set_audio_allocation(const Work& work, std::optional<Allocation> allocation) {
  std::shared_ptr<const Allocation> next;
  if (allocation) next = std::make_shared<const Allocation>(std::move(*allocation));
  // The old allocation goes after the lock.
  work.with_state([&](State& s) { s.audio.swap(next); });
}

std::optional<Geometry> audio_geometry(const Work& work) {
  return work.with_state([](State& s) -> std::optional<Geometry> {
    if (s.closed || !s.audio) return std::nullopt;
    return s.audio->geometry;
  });
}

std::optional<std::pair<Packet, std::shared_ptr<Permit>>> reserve_audio(const Work& work, std::uint64_t bytes,
                                                                        const Geometry& geometry) {
  const Instant now = present();
  std::optional<Allocation> copy;
  std::uint64_t serial = 0;
  const bool ok = work.with_state([&](State& s) {
    if (!s.audio || s.closed) return false;
    if (bytes == 0 || bytes > s.audio->max_audio_packet_bytes) return false;
    if (s.audio_permit) return false;
    if (!(s.audio->geometry == geometry) || !s.audio->current(now) || !serviced(s)) return false;
    // Both sums are checked before the first write, so a refusal leaves the total and the serial
    // as they were.
    const auto total = checked_add(s.total, bytes);
    const auto next = checked_add(s.audio_permit_serial, 1);
    if (!total || !next) return false;
    s.audio_permit_serial = *next;
    s.audio_permit = *next;
    s.total = *total;
    copy = *s.audio;
    serial = *next;
    return true;
  });
  if (!ok) return std::nullopt;
  return std::pair(Packet::adopt(work, bytes), std::make_shared<Permit>(std::move(*copy), work, serial, bytes));
}

Permit::~Permit() {
  work_.with_state([&](State& s) {
    // The slot is cleared only while it holds this serial, so a permit cannot free a slot that
    // another one has taken.
    if (s.audio_permit == serial_) s.audio_permit.reset();
  });
}

bool Permit::current() const {
  const Instant t = present();
  return work_.with_state([&](State& s) {
    if (s.closed || s.audio_permit != serial_ || !s.audio) return false;
    const auto& mine = allocation_.allowance;
    if (!scope_current(mine.scope.get()) || !in_window(mine, t)) return false;
    const Allocation& now = *s.audio;
    // owner_before in both directions compares the weak pointers by owner without locking them.
    // Rates may differ between the two allocations; scope, control, generation and geometry may
    // not.
    if (now.allowance.scope != mine.scope || now.control.owner_before(allocation_.control) ||
        allocation_.control.owner_before(now.control) || now.settings_generation != allocation_.settings_generation ||
        !(now.geometry == allocation_.geometry)) {
      return false;
    }
    if (!now.current(t) || bytes_ > now.max_audio_packet_bytes) return false;
    return serviced(s);
  });
}

}  // namespace tavric_host::native_source_work::audio

// What the capture path asks of native source admission before it submits a
// frame of the primary stream: whether the frame is reserved (one byte
// reservation in every native viewer's work at once), deferred (until when,
// and on whose changes to wake early) or not managed at all.
//
//   auto [decision, selection] = reserve_source(ports, 0, generation, interval, std::move(selection));
//   if (auto* r = std::get_if<Reserved>(&decision)) encode(std::move(r->work));
//   else if (auto* d = std::get_if<Deferred>(&decision)) retry_at(d->deferral.due, d->deferral.controls);
//
// A congested viewer holds the encoder back for every viewer instead of
// piling bytes up: one refusal defers the frame and nothing is committed.
// The works' mutexes are taken together in ascending address order and never
// with the ladder's or a receipt's lock; nothing is kept between calls but
// the outcome counters and the denial limiter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "host/media/native_source_work/work.h"
#include "host/policy/native_source_admission/budget.h"
#include "host/policy/native_source_admission/control_observation.h"
#include "host/policy/native_source_admission/ports.h"

namespace tavric_host::native_source_admission {

struct Deferral {
  std::chrono::steady_clock::time_point due;
  ControlObservation controls;
};

struct Unmanaged {};
struct Reserved {
  std::vector<native_source_work::Encoding> work;
};
struct Deferred {
  Deferral deferral;
};
using Decision = std::variant<Unmanaged, Reserved, Deferred>;

struct Admission {
  Decision decision;
  // Back unchanged with Unmanaged and Reserved; dropped with Deferred.
  SelectionHandle selection;
};

// Codes: a decision reports the codes 0 to 13 of `AdmissionOutcome` and
// counts them in the ports' `outcomes()`. The recovery limit's own refusal
// branches keep their numbering in the frame's receipt; every one of them
// reads as 7 (stale grant) here, at the quote and at the binding.

// One decision for one candidate frame of stream `sid` from source
// generation `source`.
Admission reserve_source(const std::shared_ptr<AdmissionPorts>& ports, std::uint32_t sid, std::uint64_t source,
                         Duration frame_interval, SelectionHandle selection);

// One second over the fps cap: 60 fps for no cap, at most 120 fps; whole µs.
std::chrono::microseconds estimated_frame_interval(std::uint32_t fps_cap) noexcept;

}  // namespace tavric_host::native_source_admission

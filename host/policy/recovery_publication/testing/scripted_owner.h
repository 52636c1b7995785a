// An owner on scripted clocks, and the steps tests repeat: a viewer whose
// decoder follows the encoder's reference, requests with or without viewer
// evidence, and a loss two viewers share the reference recovery of.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "host/policy/recovery_publication/owner.h"

namespace tavric_host::recovery_publication::testing {

struct ScriptedClock {
  Instant now = Instant(std::chrono::hours(1));
  std::uint64_t wall_us = 1'000'000'000;
  void advance(std::chrono::microseconds d) {
    now += d;
    wall_us += static_cast<std::uint64_t>(d.count());
  }
};

class ScriptedOwner {
 public:
  explicit ScriptedOwner(std::shared_ptr<RecoveryRecorder> recorder = nullptr)
      : clock(std::make_shared<ScriptedClock>()),
        owner(Owner::with_clock(Clock{[c = clock] { return c->now; }, [c = clock] { return c->wall_us; }},
                                std::move(recorder))) {}

  // A registered viewer that decoded `dfid` of `source` with decoder
  // generation `dgen`, its reference state current.
  void viewer_decoded(std::uint64_t viewer, std::uint32_t epoch, std::uint64_t source, std::uint64_t dgen,
                      std::uint32_t dfid) const {
    owner.register_viewer(viewer, epoch);
    owner.viewer_fact_observed(viewer, epoch, source, dgen, dfid, true, clock->wall_us, clock->now);
  }

  // Viewer evidence of damage at `hole_fid`.
  static RecoveryRequest loss(std::uint64_t viewer, std::uint32_t epoch, std::uint64_t source, std::uint64_t dgen,
                              std::uint32_t dfid, std::uint32_t hole_fid) {
    RecoveryRequest r;
    r.viewer = viewer;
    r.epoch = epoch;
    r.source = source;
    r.dgen = dgen;
    r.dfid = dfid;
    r.hole_fid = hole_fid;
    r.receiver_damage = true;
    r.reference_ok = true;
    r.rate_admitted = true;
    return r;
  }

  Decision request(std::uint64_t source, KeyframeReason reason, const RecoveryRequest& r,
                   bool reference_allowed = true) const {
    return owner.request_for_source([source] { return source; }, RecoveryRequester{std::nullopt, 0, reference_allowed},
                                    reason, r);
  }

  // Viewers 7 and 8 (epoch 1) decoded frame 40 of source 3 at decoder
  // generation 2, the source's reference fact stands (frame 30 of encoder 9),
  // and viewer 7 reports damage at frame 45: the owner's decision.
  Decision reference_loss() const {
    viewer_decoded(7, 1, 3, 2, 40);
    viewer_decoded(8, 1, 3, 2, 40);
    owner.reference_fact(3, 9, 30);
    return request(3, KeyframeReason::ClientRequest, loss(7, 1, 3, 2, 40, 45));
  }

  std::shared_ptr<ScriptedClock> clock;
  Owner owner;
};

}  // namespace tavric_host::recovery_publication::testing

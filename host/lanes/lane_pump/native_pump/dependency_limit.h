// A pump's dependency-limited source work: once enabled, the session's
// source admission refuses frames that would pile too many dependent frames
// onto the viewer's loss tail. The pump looks at the work every turn:
//
// - a work closed because its loss tail lost its identity
//   ("loss-tail-identity-unknown") ends the pump ("native dependency identity
//   retired"): nothing the pump sends can be placed any more;
// - 8 or more dependent frames (the pending tail's count plus the unsent
//   frames) ask for a key (reason 12), at most once per 700 ms, since the
//   viewer's loss frontier is not known here and only a key ends the chain;
// - admission's refusals wake the pump (`woken`), so a pump whose units are
//   all refused still takes its turns.
//
//   auto limit = DependencyLimit::enable(work);     // "native dependency owner unavailable"
//   if (auto due = limit->turn(now); !due) fail(due.error()); else if (*due) request_key(12);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "host/lanes/lane_pump/native_pump/key_cadence.h"
#include "host/lanes/lane_pump/native_pump/native_rtp_writer.h"
#include "host/media/native_source_work/ledger.h"
#include "platform/runtime/notify.h"

namespace tavric_host::lane_pump::native_pump {

inline constexpr std::uint64_t kDependencyHorizonFrames = 8;

class DependencyLimit {
 public:
  static std::expected<DependencyLimit, PumpError> enable(native_source_work::Work work);

  // The dependent-frame count when a key should be asked for now.
  std::expected<std::optional<std::uint64_t>, PumpError> turn(rt::Instant now);
  // Completes at the work's next notification (armed by the call).
  platform::runtime::Notified woken();
  // The notification fired: the next `woken` arms a new one.
  void fired() { armed_ = false; }

  const native_source_work::Work& work() const { return work_; }

 private:
  explicit DependencyLimit(native_source_work::Work work)
      : work_(std::move(work)), notify_(std::make_shared<platform::runtime::Notify>()) {}
  native_source_work::Work work_;
  std::shared_ptr<platform::runtime::Notify> notify_;
  bool armed_ = false;
  SpacedRequest requests_;
};

}  // namespace tavric_host::lane_pump::native_pump

// The desktop side's switches as this host has them, for a session's media
// owners: the controlling viewer's "reducemotion" request writes the
// system's reduce-motion setting through the same lock the session roots'
// reduced-motion guards use, so a request never interleaves with a session
// starting or ending. This host has no system-audio lane and no virtual
// camera, so those requests are taken and change nothing.
//
//   SessionMediaOwners owners({..., .switches = std::make_shared<DesktopSwitches>()});
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "host/platform/reduce_motion/reduce_motion.h"
#include "host/viewer_control/control/owners/session_media_owners.h"

namespace tavric_host::control::owners {

class DesktopSwitches final : public LocalMediaSwitches {
 public:
  // Tests give their own sessions over a scripted setting.
  explicit DesktopSwitches(std::shared_ptr<reduce_motion::Sessions> motion = reduce_motion::Sessions::process())
      : motion_(std::move(motion)) {}

  void apply_audio(bool on, std::uint32_t kbps) override;
  void enable_camera() override;
  void end_camera() override;
  void set_reduce_motion(bool on) override;

 private:
  std::shared_ptr<reduce_motion::Sessions> motion_;
};

}  // namespace tavric_host::control::owners

// Where an owner's recovery events go: the recorder it is made with. The
// flight recorder belongs to the capture side, which depends on this library,
// so the composition hands the owner the capture side's forward rather than
// this library calling it directly. An owner made without one drops them.
//
//   auto owner = Owner::make(std::make_shared<MyRecorder>());
//   // the owner now reports opened episodes and taken key requests
//
// The owners call the recorder under their own lock: it must not block and
// must not call back into an owner.
#pragma once

#include <cstdint>

namespace tavric_host::recovery_publication {

// A recovery episode was opened: (stream id, serial, source).
inline constexpr std::uint64_t kRecorderEpisodeOpened = 17;
// An encoder took the armed key request: (stream id, serial, source).
inline constexpr std::uint64_t kRecorderKeyTaken = 18;

class RecoveryRecorder {
 public:
  virtual ~RecoveryRecorder() = default;
  virtual void event(std::uint64_t kind, std::uint32_t sid, std::uint64_t serial, std::uint64_t source) = 0;
};

}  // namespace tavric_host::recovery_publication

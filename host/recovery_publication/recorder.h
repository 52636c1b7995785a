// Where the owners' recovery events go when a flight recorder is running. The
// recorder belongs to the capture side, which depends on this library, so it
// installs itself here rather than being called directly. Without one the
// events are dropped.
//
//   install_recovery_recorder(std::make_shared<MyRecorder>());
//   // every owner now reports opened episodes and taken key requests
//
// The owners call the recorder under their own lock: it must not block and
// must not call back into an owner.
#pragma once

#include <cstdint>
#include <memory>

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

// Installs the process's recorder (null turns it off).
void install_recovery_recorder(std::shared_ptr<RecoveryRecorder> recorder);
// Forwards to the installed recorder, if any.
void record_recovery_event(std::uint64_t kind, std::uint32_t sid, std::uint64_t serial, std::uint64_t source);

}  // namespace tavric_host::recovery_publication

// The actor's video permission as the hub holds it: whether a lane's video
// may be sent now. Attached once; without a hook every lane is permitted,
// but nobody vouches that a lane's video is being sent. Each hub owns one;
// its lock is only ever held alone, and the hook runs with it released.
//
//   slot.attach([&](std::uint32_t sid, std::uint32_t epoch) { return actor.sends(sid, epoch); });
//   if (const VideoPermission hook = slot.get()) ...
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace tavric_host::feedback {

using VideoPermission = std::function<bool(std::uint32_t sid, std::uint32_t epoch)>;

class VideoPermissionSlot {
 public:
  // Set once; a second attach is a fatal fault.
  void attach(VideoPermission hook);
  // The hook, empty when none.
  VideoPermission get();

 private:
  std::mutex mutex_;
  VideoPermission hook_;
};

}  // namespace tavric_host::feedback

#include "host/viewer_feedback/feedback/video_permission.h"

#include <utility>

#include "platform/runtime/panic.h"

namespace tavric_host::feedback {

void VideoPermissionSlot::attach(VideoPermission hook) {
  std::lock_guard lock(mutex_);
  if (hook_) platform::runtime::panic("video permission composition is once");
  hook_ = std::move(hook);
}

VideoPermission VideoPermissionSlot::get() {
  std::lock_guard lock(mutex_);
  return hook_;
}

}  // namespace tavric_host::feedback

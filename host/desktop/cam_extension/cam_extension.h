// The virtual camera runs as a camera system extension inside the
// application bundle; macOS runs it only after the application asked for its
// activation (the user may have to approve it). The host asks once per
// process, the first time a viewer turns its camera on, and logs how the
// request ends; an installed copy of another version is always replaced.
// TAVRIC_CAM_NO_AUTOACTIVATE exactly "1" turns the request off.
//
//   cam_extension::ensure_camera_extension_activated();   // each time a camera starts
#pragma once

#include <atomic>
#include <memory>

#include "platform/mac/dispatch/queue.h"
#include "platform/mac/objc/runtime.h"

namespace tavric_host::cam_extension {

inline constexpr const char* kExtensionId = "com.ilvex.tavric-desktop.CameraExtension";

// The object-runtime class of the request's delegate.
inline constexpr const char* kDelegateClassName = "TavricCameraExtensionRequestDelegate";

// Only the process's first call does anything.
void ensure_camera_extension_activated();

// Makes the delegate's class (under NSObject, adopting the protocols NSObject
// and OSSystemExtensionRequestDelegate where the runtime knows them, with the
// delegate's four methods) and registers it. The process does this once, at
// its first request; a class of that name already there is a fatal assertion.
std::shared_ptr<const platform::mac::objc::Class> register_request_delegate_class();

// The once flag and the queue the system's answers arrive on. The process
// has one (`Activation::process()`, answers on the main queue); tests make
// their own.
class Activation {
 public:
  explicit Activation(std::shared_ptr<platform::mac::dispatch::Queue> queue) : queue_(std::move(queue)) {}
  static Activation& process();

  void ensure();
  bool attempted() const noexcept { return attempted_.load(); }

 private:
  std::shared_ptr<platform::mac::dispatch::Queue> queue_;
  std::atomic<bool> attempted_{false};
  // Written once, by the first call only.
  std::shared_ptr<const void> request_;
  std::shared_ptr<const void> delegate_;
};

}  // namespace tavric_host::cam_extension

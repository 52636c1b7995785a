#include "host/desktop/cam_extension/cam_extension.h"

#include <string>
#include <utility>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mac/systemextensions/system_extensions.h"

namespace tavric_host::cam_extension {

namespace {

namespace sx = platform::mac::systemextensions;

constexpr std::string_view kTarget = "tavric_host::cam_extension";

// Answers the system's questions about the request; only logs.
class CameraExtensionRequestDelegate final : public sx::RequestDelegate {
 public:
  sx::ReplacementAction action_for_replacing(const sx::Request& /*request*/,
                                             const sx::ExtensionProperties& /*existing*/,
                                             const sx::ExtensionProperties& /*ext*/) override {
    TAVRIC_INFO(kTarget, "camera system extension activation: replacing installed version",
                {"extension", kExtensionId});
    return sx::ReplacementAction::replace;
  }
  void needs_user_approval(const sx::Request& /*request*/) override {
    TAVRIC_INFO(kTarget, "camera system extension activation requires user approval", {"extension", kExtensionId});
  }
  void did_finish(const sx::Request& /*request*/, std::int64_t result) override {
    if (result == sx::kResultCompleted) {
      TAVRIC_INFO(kTarget, "camera system extension activation completed", {"extension", kExtensionId});
    } else if (result == sx::kResultWillCompleteAfterReboot) {
      TAVRIC_WARN(kTarget, "camera system extension activation will complete after reboot",
                  {"extension", kExtensionId});
    } else {
      TAVRIC_WARN(kTarget, "camera system extension activation returned an unknown result", {"extension", kExtensionId},
                  {"result", result});
    }
  }
  void did_fail(const sx::Request& /*request*/, const std::string& error) override {
    TAVRIC_ERROR(kTarget, "camera system extension activation failed", {"extension", kExtensionId}, {"error", error});
  }
};

}  // namespace

Activation& Activation::process() {
  static Activation activation(platform::mac::dispatch::Queue::create("com.apple.main-thread"));
  return activation;
}

void Activation::ensure() {
  if (attempted_.exchange(true)) return;
  if (platform::env::read("TAVRIC_CAM_NO_AUTOACTIVATE").text() == "1") {
    TAVRIC_INFO(kTarget, "camera system extension auto-activation disabled", {"extension", kExtensionId});
    return;
  }
  try {
    auto delegate = std::make_shared<CameraExtensionRequestDelegate>();
    std::shared_ptr<sx::Request> request = sx::Request::activation(kExtensionId, queue_);
    request->set_delegate(delegate);
    sx::Manager::shared().submit(request);
    // The request refers to its delegate without owning it: both stay for the rest of the process.
    request_ = std::move(request);
    delegate_ = std::move(delegate);
  } catch (const sx::ObjcException& raised) {
    TAVRIC_ERROR(kTarget, "camera system extension activation request raised an Objective-C exception",
                 {"extension", kExtensionId}, {"exception", raised.what()});
    return;
  }
  TAVRIC_INFO(kTarget, "camera system extension activation request submitted", {"extension", kExtensionId});
}

void ensure_camera_extension_activated() { Activation::process().ensure(); }

}  // namespace tavric_host::cam_extension

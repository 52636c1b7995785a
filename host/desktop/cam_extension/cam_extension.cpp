#include "host/desktop/cam_extension/cam_extension.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mac/systemextensions/system_extensions.h"
#include "platform/runtime/panic.h"

namespace tavric_host::cam_extension {

namespace {

namespace sx = platform::mac::systemextensions;
namespace objc = platform::mac::objc;

constexpr std::string_view kTarget = "tavric_host::cam_extension";

// The delegate's methods, in the order the class gets them.
constexpr std::array<std::string_view, 4> kDelegateMethods{
    "request:actionForReplacingExtension:withExtension:",
    "requestNeedsUserApproval:",
    "request:didFinishWithResult:",
    "request:didFailWithError:",
};

// Registered on the process's first request only.
const std::shared_ptr<const objc::Class>& request_delegate_class() {
  static const std::shared_ptr<const objc::Class> cls = register_request_delegate_class();
  return cls;
}

// Answers the system's questions about the request; only logs.
class CameraExtensionRequestDelegate final : public sx::RequestDelegate {
 public:
  explicit CameraExtensionRequestDelegate(std::shared_ptr<const objc::Class> cls) : class_(std::move(cls)) {}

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

 private:
  // The object's class in the runtime; the delegate keeps no other state.
  std::shared_ptr<const objc::Class> class_;
};

}  // namespace

std::shared_ptr<const objc::Class> register_request_delegate_class() {
  std::optional<objc::ClassPair> pair = objc::ClassPair::allocate("NSObject", kDelegateClassName);
  platform::runtime::assert_that(pair.has_value(), "the camera extension request delegate class is already registered");
  for (const std::string_view protocol : {"NSObject", "OSSystemExtensionRequestDelegate"}) {
    if (objc::knows_protocol(protocol)) pair->add_protocol(protocol);
  }
  for (const std::string_view selector : kDelegateMethods) pair->add_method(selector);
  return std::move(*pair).register_class();
}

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
    auto delegate = std::make_shared<CameraExtensionRequestDelegate>(request_delegate_class());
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

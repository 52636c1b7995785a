#include "host/assembly/reference_host/session_microphone.h"

#include <utility>

#include "platform/log/log.h"

namespace tavric_host::reference_host {

namespace {
constexpr std::string_view kMicTarget = "tavric_host::reference_host";
}  // namespace

SessionMicrophone::SessionMicrophone(std::shared_ptr<host_control_facade::wt_session::VirtualDevices> devices)
    : devices_(std::move(devices)) {
  if (devices_) {
    sink_.emplace(devices_->mic);
    guard_.emplace(generation_, *sink_);
  }
}

// The guard ends a capture still running before the sink it uses goes.
SessionMicrophone::~SessionMicrophone() { guard_.reset(); }

void SessionMicrophone::bind(std::shared_ptr<const control::authority::SessionPermissions> permissions) {
  std::lock_guard lock(mu_);
  permissions_ = std::move(permissions);
}

void SessionMicrophone::on_miccap(const input::ClientMessage::MicCapture& mic) {
  std::lock_guard lock(mu_);
  if (!guard_) return;
  // Off is always taken: it ends this session's own capture only.
  const bool permitted = permissions_ && permissions_->may_act(false, 0) && permissions_->may_send_microphone();
  if (mic.on && !permitted) {
    TAVRIC_DEBUG(kMicTarget, "control: mic capture refused (not permitted)");
    return;
  }
  guard_->set(mic.on);
  TAVRIC_DEBUG(kMicTarget, "control: mic capture", {"on", mic.on});
}

void SessionMicrophone::push(std::span<const std::uint8_t> datagram, std::uint64_t generation) {
  if (sink_) sink_->mic.push(datagram, generation);
}

}  // namespace tavric_host::reference_host

// A reference session's microphone on the host's virtual microphone: its
// "miccap" starts a capture on the host's one sink while it may act and send
// its microphone (the viewer that started it may always stop it, even after
// losing control), the session's datagram reader hands the viewer's
// microphone datagrams on under the capture's generation, and a session that
// ends with its microphone on ends its capture.
//
//   auto mic = std::make_shared<SessionMicrophone>(devices);
//   parts.mic_generation = mic->generation();          // what the datagram reader reads
//   mic->bind(wiring.permissions);                      // once the session's rights are known
//   mic->on_miccap(message);                            // the loop's "miccap"
//   mic->push(datagram, generation);                    // the reader's microphone datagrams
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "host/assembly/host_control_facade/wt_session/virtual_devices.h"
#include "host/viewer_control/control/caps.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/viewer_control/input/client_message.h"

namespace tavric_host::reference_host {

class SessionMicrophone {
 public:
  // None: the host has no virtual devices; every "miccap" on is refused.
  explicit SessionMicrophone(std::shared_ptr<host_control_facade::wt_session::VirtualDevices> devices);
  SessionMicrophone(const SessionMicrophone&) = delete;
  SessionMicrophone& operator=(const SessionMicrophone&) = delete;
  ~SessionMicrophone();

  // The session's rights, once it has them; before, "miccap" on is refused.
  void bind(std::shared_ptr<const control::authority::SessionPermissions> permissions);
  void on_miccap(const input::ClientMessage::MicCapture& mic);
  // Non-zero while this session captures: the generation its datagrams are taken under.
  const std::shared_ptr<std::atomic<std::uint64_t>>& generation() const noexcept { return generation_; }
  // One microphone datagram the session's reader took under `generation`.
  void push(std::span<const std::uint8_t> datagram, std::uint64_t generation);

 private:
  // The host's sink as this session's capture guard uses it.
  class Sink final : public control::MicSink {
   public:
    explicit Sink(mic_sink::Sink& sink) : mic(sink) {}
    std::uint64_t begin_capture() override { return mic.begin_capture(); }
    void end_capture() override { mic.end_capture(); }
    mic_sink::SessionMicrophone mic;
  };

  std::shared_ptr<host_control_facade::wt_session::VirtualDevices> devices_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<Sink> sink_;
  std::mutex mu_;
  std::shared_ptr<const control::authority::SessionPermissions> permissions_;
  std::optional<control::MicCaptureGuard> guard_;
};

}  // namespace tavric_host::reference_host

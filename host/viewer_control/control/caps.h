// What the viewer tells the host about itself: its "caps" (decoders and
// transport abilities, above all whether it takes the multistream wire), its
// "hello", its quality ceiling and its microphone switch. The handlers here
// change the session's shared state; none answers the viewer.
//
//   bool on = adopt_negotiated_wire(wire, carrier_multistream, caps.multistream, registry_sid, hooks);
//   apply_caps(caps, state);          // av1 flag, caps seen, log line
//
// The wire is decided by the first "caps" and never undecided: a later
// "caps" asking for the other wire is ignored by the negotiation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/media/carrier/wire_negotiation.h"
#include "host/viewer_control/control/media_owners.h"
#include "host/viewer_control/input/client_message.h"

namespace tavric_host::control {

// What a latched multistream wire is reported to.
struct WireLatchHooks {
  // The session's feedback book: multistream negotiated.
  std::function<void()> negotiated_multistream;
  // The registry of multistream-capable sessions (reference mode only).
  std::function<void(std::uint64_t session)> note_capable;
};

// Advertises the viewer's wish (only what the carrier can carry), decides the
// wire and answers whether it is on. A latched wire is reported to `hooks`;
// `note_capable` only with a registry session id.
bool adopt_negotiated_wire(carrier::WireNegotiation& wire, bool carrier_multistream, bool viewer_multistream,
                           std::optional<std::uint64_t> registry_session, const WireLatchHooks& hooks);
// The same once the carrier itself has advertised (the data-channel carrier's
// `negotiate_multistream`): decides the wire, reports a latched one.
bool latch_negotiated_wire(carrier::WireNegotiation& wire, std::optional<std::uint64_t> registry_session,
                           const WireLatchHooks& hooks);

// The caps handshake flags; they only go from false to true.
struct CapsHandshake {
  std::atomic<bool> caps_seen{false};
  std::atomic<bool> hello{false};
  std::atomic<bool> caps_pending{false};
};

// Session state these handlers write, shared with the lane pumps.
struct ViewerMediaState {
  std::atomic<bool> viewer_av1{false};
  CapsHandshake handshake;
  std::atomic<std::uint64_t> quality_ceiling_step{0};
  std::atomic<bool> quality_ceiling{false};
};

// After the wire is committed: the viewer's AV1 flag, caps seen, log line.
void apply_caps(const input::ClientMessage::Caps& caps, ViewerMediaState& state);
// Caps seen and the log line: the last steps of "caps", once every ability
// is in place (the lane pumps read caps seen).
void mark_caps_seen(const input::ClientMessage::Caps& caps, CapsHandshake& handshake);

// A WebRTC carrier's four data-channel repair wires, in order. Each needs the
// version-2 chunk repair except version 1 itself, and none is offered to a
// viewer that may not receive video.
void advertise_repair_wires(const input::ClientMessage::Caps& caps, bool may_receive_video, ViewerMediaOwners& owners);
// The feedback book's probe and receipt abilities. `latched` is the carrier's
// multistream wire; a carrier lane is asked about only when the viewer's
// flags before it are all true.
void apply_probe_abilities(const input::ClientMessage::Caps& caps, CarrierKind carrier, bool latched,
                           ViewerMediaOwners& owners);
// The hello flags (caps pending first, so a reader that sees hello also sees it).
void apply_hello(const input::ClientMessage::Hello& hello, CapsHandshake& handshake);
// Stores the step, then raises the flag; the caller checked `may_configure_media`.
void apply_quality_ceiling(std::uint64_t step, std::uint64_t owner_gen, ViewerMediaState& state);

// The process-wide microphone capture, as the guard uses it.
class MicSink {
 public:
  virtual ~MicSink() = default;
  // Starts a capture; answers its generation (non-zero).
  virtual std::uint64_t begin_capture() = 0;
  virtual void end_capture() = 0;
};

// The session's claim on the microphone capture. The unreliable-lane reader
// forwards microphone packets only while `generation` is non-zero.
class MicCaptureGuard {
 public:
  MicCaptureGuard(std::shared_ptr<std::atomic<std::uint64_t>> generation, MicSink& sink)
      : generation_(std::move(generation)), sink_(sink) {}
  MicCaptureGuard(const MicCaptureGuard&) = delete;
  MicCaptureGuard& operator=(const MicCaptureGuard&) = delete;
  ~MicCaptureGuard() { set(false); }

  // On while inactive starts one capture; off while active ends it; else nothing.
  void set(bool on);
  bool active() const noexcept { return active_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  MicSink& sink_;
  bool active_ = false;
};

}  // namespace tavric_host::control

// The opened-control slot of a carrier whose viewer must prove possession of
// its key before anything else runs. The carrier's data-channel admission
// hands the viewer's control channel over once, through a one-shot channel;
// the claim reader takes it out exactly once with `accept_control` and reads
// the proof from it. A carrier built for a directly admitted session has no
// slot to take.
//
//   auto [slot, deliver] = ControlSlot<Writer, Reader>::claim_gated(pc_closed);
//   // in the carrier's open handler:
//   (void)deliver.send(OpenedControl<Writer, Reader>{w, r, rt::now()});
//   // in the claim reader:
//   auto opened = co_await slot.accept_control();   // or one of the three texts
//
// The closed signal is checked before the channel at every wake-up: a peer
// connection that has closed never yields a control channel, even one that
// opened at the same moment.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"

namespace tavric_host::carrier {

inline constexpr std::string_view kControlSlotEmpty = "accept_control called more than once (or on a direct carrier)";
inline constexpr std::string_view kClosedBeforeControl = "PC closed before the control channel opened";
inline constexpr std::string_view kControlSenderDropped = "control channel sender dropped before opening";

// The viewer's control channel as the carrier saw it open.
template <typename W, typename R>
struct OpenedControl {
  W writer;
  R reader;
  // Taken in the carrier's open handler, just before the hand-over.
  platform::runtime::Instant opened_at;
};

// A carrier that hands out its opened control channel once.
template <typename C>
concept ControlAcceptor = requires(C& c) {
  typename C::ControlWriter;
  typename C::ControlReader;
  {
    c.accept_control()
    } -> std::same_as<platform::runtime::Task<
        std::expected<OpenedControl<typename C::ControlWriter, typename C::ControlReader>, std::string>>>;
};

template <typename W, typename R>
class ControlSlot {
 public:
  using ControlWriter = W;
  using ControlReader = R;
  using Opened = OpenedControl<W, R>;

  // A slot for a claim-gated carrier, with the sender its open handler uses.
  // `closed` fires once when the peer connection reports closed.
  static std::pair<ControlSlot, platform::runtime::oneshot::Sender<Opened>> claim_gated(
      platform::runtime::CancellationToken closed) {
    auto [tx, rx] = platform::runtime::oneshot::channel<Opened>();
    return {ControlSlot(std::move(closed), std::move(rx)), std::move(tx)};
  }
  // The slot of a directly admitted session's carrier: nothing to accept.
  static ControlSlot direct(platform::runtime::CancellationToken closed) {
    return ControlSlot(std::move(closed), std::nullopt);
  }

  ControlSlot(ControlSlot&&) noexcept = default;

  // Takes the receiver (only the first caller gets it) and waits for the
  // channel or the peer connection's close. No time limit of its own.
  platform::runtime::Task<std::expected<Opened, std::string>> accept_control() {
    std::optional<platform::runtime::oneshot::Receiver<Opened>> rx;
    {
      auto guard = co_await slot_->lock();
      rx = std::exchange(*guard, std::nullopt);
    }
    if (!rx) co_return std::unexpected(std::string(kControlSlotEmpty));
    auto closed_wait = closed_.cancelled();
    auto won = co_await platform::runtime::select_biased(closed_wait, *rx);
    if (won.index() == 0) co_return std::unexpected(std::string(kClosedBeforeControl));
    auto opened = std::move(std::get<1>(won));
    if (!opened) co_return std::unexpected(std::string(kControlSenderDropped));
    co_return std::move(*opened);
  }

 private:
  using Slot = std::optional<platform::runtime::oneshot::Receiver<Opened>>;

  ControlSlot(platform::runtime::CancellationToken closed, Slot rx)
      : closed_(std::move(closed)),
        slot_(std::make_unique<platform::runtime::Mutex<Slot>>(std::in_place, std::move(rx))) {}

  platform::runtime::CancellationToken closed_;
  // Boxed: the async mutex does not move, the slot does.
  std::unique_ptr<platform::runtime::Mutex<Slot>> slot_;
};

}  // namespace tavric_host::carrier

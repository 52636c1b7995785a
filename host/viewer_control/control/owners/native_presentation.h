// The session's presentation ledger behind the control handlers' interface,
// and the control task's presentation branch: the receipt protocol's outbox
// task with its frames queued on the session's control outbox.
//
//   auto ledger = std::make_shared<native_present::NativePresentation>();
//   parts.native = std::make_shared<owners::LedgerPresentation>(ledger);
//   start.first_frames.push_back(...native_present_cap_frame(ledger->protocol()->capability())...);
//   branches.presentation = owners::presentation_branch(ledger->protocol(), start.outbox);
//
// The branch ends when the session's outbox closes; its end (or its drop
// with the control task) withdraws the protocol.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/feedback_book.h"
#include "host/viewer_feedback/native_present/presentation.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"

namespace tavric_host::control::owners {

class LedgerPresentation final : public NativePresentation {
 public:
  explicit LedgerPresentation(std::shared_ptr<native_present::NativePresentation> ledger)
      : ledger_(std::move(ledger)) {}

  void presented(std::uint32_t rtp_ts) override;
  void ready(std::uint32_t version, std::string_view binding) override;
  void report(const native_present::PresentationReport& report) override;

 private:
  std::shared_ptr<native_present::NativePresentation> ledger_;
};

namespace internal {

// Moves each presentation frame into the session's outbox once it has room there.
template <typename Frame>
platform::runtime::Task<void> forward_frames(platform::runtime::mpsc::Receiver<native_present::PresentFrame> frames,
                                             platform::runtime::mpsc::Sender<Frame> outbox) {
  for (;;) {
    auto frame = co_await frames.recv();
    if (!frame) co_return;
    auto place = co_await outbox.reserve();
    if (!place) co_return;
    place->send(notice_item(std::type_identity<Frame>{}, std::move(*frame)));
  }
}

}  // namespace internal

template <typename Frame>
platform::runtime::Task<void> presentation_branch(std::shared_ptr<native_present::PresentationProtocol> protocol,
                                                  platform::runtime::mpsc::Sender<Frame> outbox) {
  // One frame of room between the two: the protocol still takes a message
  // out only once it holds a place, so what waits is at most one frame old.
  auto [tx, rx] = platform::runtime::mpsc::channel<native_present::PresentFrame>(1);
  auto ended = co_await platform::runtime::select_biased(
      protocol->run_outbox(std::move(tx)), internal::forward_frames<Frame>(std::move(rx), std::move(outbox)));
  (void)ended;
  protocol->retire();
}

}  // namespace tavric_host::control::owners

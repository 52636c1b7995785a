// A runtime's ingress side for tests: the wake, gates, shared clock, books
// and the session-command channel, and sessions opened on them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/mpsc.h"

#include "host-control/handles/books.h"
#include "host-control/handles/clock.h"
#include "host-control/handles/fences.h"
#include "host-control/handles/gates.h"
#include "host-control/handles/quota.h"
#include "host-control/handles/session_handle.h"
#include "host-control/handles/testing/scripted_clock.h"
#include "host-control/handles/wake.h"

namespace tavric_host_control::handles::testing {

struct TestSession {
  std::shared_ptr<SessionIngressFence> fence;
  std::shared_ptr<QuotaGate> quota;
  std::shared_ptr<SessionHandle> handle;
};

struct IngressFixture {
  explicit IngressFixture(std::size_t channel_capacity = SessionHandle::kCommandChannelCapacity,
                          std::uint64_t receipt_numbers_from = 0)
      : receipts(std::make_shared<ReceiptBook>(unclaimed, receipt_numbers_from)) {
    auto [tx, rx] = platform::runtime::mpsc::channel<command::SessionCommandEnvelope>(channel_capacity);
    commands = std::move(tx);
    queue.emplace(std::move(rx));
  }

  TestSession open_session(std::uint64_t id, bool open = true) {
    auto fence = std::make_shared<SessionIngressFence>(ids::SessionId{id}, ids::SessionTaskLease{id},
                                                       ids::AuthorizationIncarnation{1}, ids::AuthorizationRevision{1});
    if (open) *fence->lock() = IngressState::Open;
    auto quota = QuotaGate::make();
    auto handle = std::make_shared<SessionHandle>(
        SessionHandleParts{ids::SessionId{id}, fence, gates, shared_clock, quota, *commands, replies, receipts, wake});
    return TestSession{fence, quota, handle};
  }

  std::shared_ptr<RuntimeWake> wake = std::make_shared<RuntimeWake>();
  std::shared_ptr<IngressGates> gates = IngressGates::open();
  std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>(std::deque<std::uint64_t>{100});
  std::shared_ptr<SharedClock> shared_clock = std::make_shared<SharedClock>(clock, wake);
  std::shared_ptr<UnclaimedReplies> unclaimed = std::make_shared<UnclaimedReplies>();
  std::shared_ptr<ReplyBook> replies = std::make_shared<ReplyBook>(unclaimed);
  std::shared_ptr<ReceiptBook> receipts;
  std::optional<platform::runtime::mpsc::Sender<command::SessionCommandEnvelope>> commands;
  std::optional<platform::runtime::mpsc::Receiver<command::SessionCommandEnvelope>> queue;
};

}  // namespace tavric_host_control::handles::testing

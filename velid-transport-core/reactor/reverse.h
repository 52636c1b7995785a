// Calls a peer starts on a connection this node dialled. The node-wide
// `ReverseCalls` decides once per dialled connection: answer them through
// the server's reactor (a reverse attachment) or refuse every stream with a
// trailer saying nothing ran, so the caller may retry elsewhere.
//
//   reverse->set_default(true);
//   auto [copy, release] = conn.hold_for_dialer();
//   reverse->attach(copy, reverse->answer_by_default(), std::move(release));
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/reactor/call.h"
#include "velid-transport-core/reactor/control.h"

namespace velid_transport_core::reactor {

inline constexpr std::uint32_t kCodeNotDispatched = 0x56450007;
inline constexpr std::int32_t kRefusalStatus = 14;
inline constexpr std::string_view kRefusalMessage = "this peer does not answer calls on connections it opened";
inline constexpr std::size_t kRefusalsInFlight = 64;
inline constexpr std::chrono::seconds kRefusalTimeLimit{5};

using Admission = std::shared_ptr<const std::function<bool(const CoreConnection&)>>;
using DialerRelease = std::optional<platform::runtime::oneshot::Receiver<std::monostate>>;

// The reactor that serves reverse attachments, held weakly so the reactor
// can end while the node lives on.
struct ReverseServer {
  platform::runtime::mpsc::WeakSender<ReactorEvent> events;
  std::weak_ptr<ReactorControl> control;
  std::optional<std::weak_ptr<const FrameLimitResolver>> resolver;
};

class ReverseCalls {
 public:
  explicit ReverseCalls(bool require_admission) : require_admission_(require_admission) {}

  void set_default(bool answer) { answer_by_default_.store(answer, std::memory_order_release); }
  bool answer_by_default() const { return answer_by_default_.load(std::memory_order_acquire); }
  Admission admission() const;
  void set_admission(Admission hook);
  void set_server(ReverseServer server);
  // Starts one detached task: a connection loop or a refusal loop, unless
  // the connection is already served.
  void attach(CoreConnection conn, bool answer, DialerRelease release);

 private:
  mutable std::shared_mutex admission_mu_;
  Admission admission_;
  mutable std::shared_mutex server_mu_;
  std::optional<ReverseServer> server_;
  std::atomic<bool> answer_by_default_{false};
  const bool require_admission_;
};

platform::runtime::Task<void> refusal_loop(CoreConnection conn, DialerRelease release);
platform::runtime::Task<void> refuse_stream(CoreSendStream send, CoreRecvStream recv);
platform::runtime::Task<Result<void>> write_reverse_refusal(const CoreSendStream& send, const CoreRecvStream& recv);

}  // namespace velid_transport_core::reactor

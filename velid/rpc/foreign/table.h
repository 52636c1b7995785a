// The calls of foreign services in flight, and how each one ends. A call
// lives in one of 16 shards by its identifier's low four bits; every way a
// call can end (deadline, the peer's cancel, the stream or connection going
// away, the server closing, the handler dropping its handle) goes through
// `CallState::end`, and only the first takes effect: it closes the
// observation, writes the final status as the stream's trailer, leaves the
// table and gives the sink the call's last event.
//
//   state->end(CancelReason::Deadline, RpcStatus::error(4, "deadline exceeded"));  // true
//   state->end(std::nullopt, other);                                               // false: already ended
//   table->end_all(drain::server_closed_status());                                 // calls visited
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/hlc/hlc.h"
#include "velid-transport-core/reactor/call.h"
#include "velid-transport-core/reactor/response_channel.h"
#include "velid/rpc/deadline.h"
#include "velid/rpc/foreign/sink.h"
#include "velid/rpc/observe.h"

namespace velid::rpc::client {
class RpcConnection;
}

namespace velid::rpc::foreign {

using velid_transport_core::envelope::RpcStatus;
using velid_transport_core::reactor::RequestFrame;
using velid_transport_core::reactor::ResponseSender;

inline constexpr std::size_t kShards = 16;

// Response capacity the handler reserved but has not used, or its wait for it.
struct PendingResponse {
  std::optional<velid_transport_core::reactor::ResponsePermit> reserved;
  std::shared_ptr<platform::runtime::Notify> waiter;
};

class CallTable;

// What a call state is made from.
struct CallSetup {
  std::optional<std::uint64_t> connection_id;
  ResponseSender responses;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<const StreamHeader> header;
  SharedText peer;
  PeerAttributes attributes;
  SharedText forwarded_by;
  std::shared_ptr<client::RpcConnection> client;
  std::optional<platform::runtime::mpsc::Receiver<RequestFrame>> requests;
  std::shared_ptr<velid_transport_core::hlc::Hlc> hlc;
  std::optional<observe::CallObs> observation;
  std::optional<DispatchPermit> permit;
};

class CallState final : public velid_transport_core::reactor::CancelHook,
                        public std::enable_shared_from_this<CallState> {
 public:
  CallState(std::weak_ptr<CallTable> table, std::uint64_t call_id, CallSetup setup);

  // True when this ended the call; false when it had ended already.
  bool end(std::optional<CancelReason> reason, std::optional<RpcStatus> status);
  // Deadline: 4 "deadline exceeded".
  void expire();
  // The handler let its handle go: 13 "handler dropped call".
  void abandon();
  // The reactor's cancel signal fired: the peer cancelled.
  void cancelled() override;
  // Leaves the table, when it still exists.
  void remove();
  // The last event of the call with its permit, through the table's sink.
  void deliver_admitted(DispatchEvent event, DispatchPermit permit);

  // Handler side: keeps or clears the pending response slot; a call that
  // has ended refuses a new one (false).
  bool hold_responder(PendingResponse pending);
  std::optional<PendingResponse> clear_responder();
  // The further request frames, once.
  std::optional<platform::runtime::mpsc::Receiver<RequestFrame>> take_requests();
  // Under the call's lock, runs `fn` only when the call has not ended.
  template <typename F>
  bool while_open(F&& fn) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    fn();
    return true;
  }
  // Only from inside `while_open`, which holds the lock.
  void set_deadline(deadline::DeadlineGuard guard) { deadline_ = std::move(guard); }

  std::uint64_t call_id() const { return call_id_; }
  const std::optional<std::uint64_t>& connection_id() const { return setup_.connection_id; }
  const ResponseSender& responses() const { return setup_.responses; }
  bool is_cancelled() const { return setup_.cancelled->load(std::memory_order_acquire); }
  bool has_ended() const;
  const std::shared_ptr<const StreamHeader>& header() const { return setup_.header; }
  const SharedText& peer() const { return setup_.peer; }
  const std::shared_ptr<client::RpcConnection>& client() const { return setup_.client; }

 private:
  void send_trailer(const RpcStatus& status);
  void last_event(std::optional<CancelReason> reason, bool had_responder, std::optional<DispatchPermit> permit);

  std::weak_ptr<CallTable> table_;
  std::uint64_t call_id_;
  CallSetup setup_;
  std::mutex requests_mu_;
  mutable std::mutex mu_;
  std::optional<PendingResponse> responder_;
  std::optional<observe::CallObs> observation_;
  std::optional<deadline::DeadlineGuard> deadline_;
  std::optional<DispatchPermit> permit_;
  bool ended_ = false;
};

class CallTable : public std::enable_shared_from_this<CallTable> {
 public:
  explicit CallTable(std::shared_ptr<DispatchSink> sink) : sink_(std::move(sink)) {}

  const std::shared_ptr<DispatchSink>& sink() const { return sink_; }
  // The runtime the table spawns on, captured from the first caller's.
  std::optional<platform::runtime::Handle> runtime();
  // The captured runtime, without capturing one.
  std::optional<platform::runtime::Handle> captured_runtime();
  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  void insert(const std::shared_ptr<CallState>& state);
  void remove(std::uint64_t call_id);
  std::shared_ptr<CallState> find(std::uint64_t call_id) const;
  // Ends every call without a reason and with `status`; gives the number visited.
  std::size_t end_all(const RpcStatus& status);
  // Ends every call of the connection with reason `Peer` and no status.
  std::size_t close_connection(std::uint64_t connection_id);
  std::size_t size() const;

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<CallState>> calls;
  };
  static std::size_t shard_of(std::uint64_t id) { return id % kShards; }
  std::vector<std::shared_ptr<CallState>> collect(const std::optional<std::uint64_t>& connection_id) const;

  std::shared_ptr<DispatchSink> sink_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex runtime_mu_;
  std::optional<platform::runtime::Handle> runtime_;
};

// The status as an envelope framed with the TRAILER flag, or the failure.
std::expected<Bytes, std::string> encode_status_frame(const RpcStatus& status);

// Ends the call (reason `Peer`) once the reactor dropped its response channel.
platform::runtime::Task<void> watch_closed(std::shared_ptr<CallState> state);

}  // namespace velid::rpc::foreign

// The framework's handle to one connection of the peer-to-peer endpoint,
// dialled or accepted. A handle is a small record of shared references:
// copies share the connection, its stream pool and its tunnel registries,
// and dropping one leaves the others untouched. The connection ends by
// `close`, by the peer or by the QUIC layer.
//
//   CoreConnection conn(p2p_conn);                       // 8 pooled streams, 1 per session
//   auto h = co_await conn.pool().acquire(CoreConnection::session_pool_key(7));
//   auto call = co_await conn.accept_velid_bi();          // next call stream; tunnels start on their own
//   if (auto info = conn.close_info()) ...                // why it ended
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/connection/closed_info.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/pool/stream_pool.h"
#include "velid-transport-core/streams/core_streams.h"
#include "velid-transport-core/tunnel/registries.h"

namespace velid_transport_core {

namespace hlc {
class Hlc;  // the node's hybrid logical clock
}

// A pooled stream: both halves of one bidirectional stream.
struct StreamPair {
  CoreSendStream send;
  CoreRecvStream recv;
};

using CorePool = pool::StreamPool<StreamPair>;

// The dialer's hold on a connection: when the last reference goes, the
// signal's receiver completes as closed. Nothing is ever sent through it.
struct DialerHold {
  platform::runtime::oneshot::Sender<std::monostate> tx;
};

class CoreConnection {
 public:
  using ReverseAdmission = std::function<bool(const CoreConnection&)>;

  // With the pool's defaults: 8 streams without a session, 1 per session, 5 s.
  explicit CoreConnection(platform::p2p::Connection conn);
  static CoreConnection with_pool_config(platform::p2p::Connection conn, pool::PoolConfig config);

  CoreConnection with_hlc(std::shared_ptr<hlc::Hlc> hlc) &&;
  // This handle's relay targets only; other copies keep theirs.
  void set_local_targets(std::shared_ptr<tunnel::LocalTargetRegistry> targets);
  void set_reverse_admission(std::shared_ptr<const ReverseAdmission> admission);
  // A copy for the reverse-call machinery and a signal that completes once
  // this handle and every copy made from it afterwards are gone.
  std::pair<CoreConnection, platform::runtime::oneshot::Receiver<std::monostate>> hold_for_dialer();

  // Whether a call the peer starts on this dialled connection may run.
  bool reverse_call_admitted() const;
  // Closes at once; a code above 2^62 - 1 is refused and nothing is sent.
  Result<void> close(std::uint64_t code, std::vector<std::uint8_t> reason) const;
  // None while the connection is open.
  std::optional<CoreClosedInfo> close_info() const;
  double rtt_ms() const;
  std::string remote_id() const;
  // A session's pool key: its id, least significant byte first.
  static std::vector<std::uint8_t> session_pool_key(std::uint32_t session_id);

  // The next stream the peer opened that is not a tunnel, with its first
  // frame pushed back in front of its receive half for the call dispatch.
  // Tunnel streams are handed to their own tasks here; a stream whose first
  // frame cannot be read is dropped. Fails once the connection is gone, and
  // on a call stream whose first frame is empty without TRAILER, CANCEL or
  // END_STREAM (no writer makes one): the loop serving the connection ends.
  platform::runtime::Task<Result<StreamPair>> accept_velid_bi() const;

  const platform::p2p::Connection& p2p() const { return conn_; }
  const CorePool& pool() const { return *pool_; }
  const std::shared_ptr<tunnel::TunnelRegistry>& tunnels() const { return tunnels_; }
  const std::shared_ptr<tunnel::LocalTargetRegistry>& local_targets() const { return local_targets_; }
  const std::shared_ptr<tunnel::AdmissionState>& admission() const { return admission_; }
  std::atomic<bool>& reverse_attached() const { return *reverse_attached_; }
  std::atomic<std::uint32_t>& shared_counter() const { return *shared_counter_; }
  const std::shared_ptr<std::pair<std::mutex, std::set<std::uint32_t>>>& shared_ids() const { return shared_ids_; }
  const std::shared_ptr<hlc::Hlc>& hlc() const { return hlc_; }
  bool holds_dialer_hold() const { return static_cast<bool>(dialer_hold_); }

 private:
  CoreConnection(platform::p2p::Connection conn, pool::PoolConfig config);

  platform::p2p::Connection conn_;
  std::shared_ptr<std::atomic<bool>> reverse_attached_;
  std::shared_ptr<CorePool> pool_;
  std::shared_ptr<tunnel::TunnelRegistry> tunnels_;
  std::shared_ptr<tunnel::LocalTargetRegistry> local_targets_;
  std::shared_ptr<tunnel::AdmissionState> admission_;
  std::shared_ptr<std::atomic<std::uint32_t>> shared_counter_;
  std::shared_ptr<std::pair<std::mutex, std::set<std::uint32_t>>> shared_ids_;
  std::shared_ptr<hlc::Hlc> hlc_;
  std::shared_ptr<const ReverseAdmission> reverse_admission_;
  std::shared_ptr<DialerHold> dialer_hold_;
};

}  // namespace velid_transport_core

// The chain coordinator: one process-wide record per capture chain the
// host-control actor started, with the actor's identity of that chain (stream
// id, lease, generation, secure epoch), its running producer, the sink its
// facts go back through, the actor's pending completers and what has already
// been reported. The chain port, the chain facts and the recovery paths all
// work on these records.
//
// A producer is stopped, joined and released in one place,
// `join_and_release`, which always runs on a blocking task (never on a
// runtime worker and never on the actor's task). The window observer thread
// "tavric-chain-observer" asks once a second whether each window-sourced
// chain's window still exists and is visible (`sweep_once`).
//
// Lock order: records, then pending retargets. Neither is held while a
// producer is joined or retired, while the window server is asked, or while
// a blocking task is spawned — except the producer construction of a start,
// which runs under the record lock, and sink posts, which are made under it.
// Lookups keep the first-match order of the record list.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host-control/handles/sinks.h"
#include "host-control/ports/dispatch/outcomes.h"
#include "host-control/ports/dispatch/task.h"
#include "host/chains/chain_core/owned_chain.h"
#include "host/media/chain_api/chain_geometry.h"
#include "host/media/chain_api/chain_port.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/thread.h"

namespace tavric_host::chain_adapter {

namespace pd = tavric_host_control::ports::dispatch;
namespace ids = tavric_host_control::ids;
using NotificationSink = tavric_host_control::handles::ChainNotificationSink;
using SourceSel = chain_api::SourceSel;
using WindowObservation = chain_api::WindowObservation;
using FailureReason = tavric_host_control::model::stream::FailureReason;

struct ChainRecord {
  std::optional<std::uint64_t> last_client_arm_us;
  SourceSel source;
  std::optional<pd::TaskCompleter<pd::ChainStartOutcome>> start;
  std::optional<pd::WorkerCompleter> worker;
  std::optional<ids::SecureEpoch> paused_producing_epoch;
  std::optional<ids::SecureEpoch> producing_epoch;
  std::optional<SourceSel> resolved_source;
  std::optional<std::chrono::steady_clock::time_point> last_frame;
  std::optional<WindowObservation> last_observation;
  ids::ChainLease lease;
  ids::SecureEpoch secure_epoch;
  std::uint64_t expected_source_generation = 0;
  std::shared_ptr<NotificationSink> sink;
  std::shared_ptr<chain_core::OwnedChain> chain;
  std::optional<std::array<std::int32_t, 4>> primary_rect;
  std::uint32_t sid = 0;
  ids::Generation generation;
  bool retiring = false;
  bool producing_pending = false;
  bool retire_after_retarget = false;
};

struct PendingRetarget {
  ids::ChainLease current;
  ids::ChainLease next;
  std::shared_ptr<NotificationSink> sink;
  std::uint32_t sid = 0;
};

// Runs a job on a blocking task; the caller does not wait.
using BlockingRunner = std::function<void(std::move_only_function<void()>)>;
// Blocking tasks of the given runtime.
BlockingRunner runtime_blocking(const platform::runtime::Handle& runtime);

class Coordinator {
 public:
  // Observes windows through the display's direct query; reaches `chains`
  // (the host's capture chains, which its spawner starts producers on).
  Coordinator(BlockingRunner blocking, std::shared_ptr<chain_api::ChainDirectory> chains);
  // `chains`: the capture chains the adapter's streams run on.
  Coordinator(BlockingRunner blocking, std::function<WindowObservation(std::uint32_t)> observe,
              std::shared_ptr<chain_api::ChainDirectory> chains);

  std::unique_lock<std::mutex> lock_records() { return std::unique_lock(records_mu_); }
  std::unique_lock<std::mutex> lock_retargets() { return std::unique_lock(retargets_mu_); }
  // Under the record lock.
  std::vector<ChainRecord>& records() noexcept { return records_; }
  // Under the retarget lock.
  std::vector<PendingRetarget>& retargets() noexcept { return retargets_; }

  // The first record of the stream id (retiring or not), under the record lock.
  ChainRecord* first(std::uint32_t sid);
  // Under both locks: a retarget of the stream (and lease, when given) is in flight.
  bool retarget_pending(std::uint32_t sid, std::optional<ids::ChainLease> lease);

  bool is_closed() const noexcept { return closed_.load(); }
  void close() noexcept { closed_.store(true); }

  void spawn_blocking(std::move_only_function<void()> job) const { blocking_(std::move(job)); }
  WindowObservation observe(std::uint32_t window_id) const { return observe_(window_id); }
  chain_api::ChainDirectory& chains() const noexcept { return *chains_; }
  const std::shared_ptr<chain_api::ChainDirectory>& shared_chains() const noexcept { return chains_; }

 private:
  BlockingRunner blocking_;
  std::function<WindowObservation(std::uint32_t)> observe_;
  std::shared_ptr<chain_api::ChainDirectory> chains_;
  std::mutex records_mu_;
  std::vector<ChainRecord> records_;
  std::mutex retargets_mu_;
  std::vector<PendingRetarget> retargets_;
  std::atomic<bool> closed_{false};
};

// The stop effect a join answers: its completer, the lease it reports and
// whether the actor still waits for it.
struct StopCompletion {
  pd::TaskCompleter<pd::ChainStopOutcome> completer;
  ids::ChainLease lease;
  pd::StopObservation stop;
};

inline constexpr std::chrono::seconds JOIN_ROUND{3};

// Answers a still-pending start with `failure` and releases the producer on
// a blocking task.
void retire(const std::shared_ptr<Coordinator>& coordinator, std::uint32_t sid,
            const std::shared_ptr<chain_core::OwnedChain>& chain, std::optional<std::string> failure);
// Stops, joins (in 3 s rounds, without limit) and releases one producer.
void join_and_release(const std::shared_ptr<Coordinator>& coordinator, std::uint32_t sid,
                      const std::shared_ptr<chain_core::OwnedChain>& chain, std::optional<StopCompletion> stop,
                      std::optional<FailureReason> cause);
// One pass of the window observer.
void sweep_once(const std::shared_ptr<Coordinator>& coordinator);

// The observer's stop signal.
struct ObserverStop {
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
};
platform::runtime::Thread<void> spawn_observer(std::shared_ptr<Coordinator> coordinator,
                                               std::shared_ptr<ObserverStop> stop, std::chrono::milliseconds period);

// Source conversions between the actor's selections (64-bit ids) and the
// capture chain's (32-bit ids); a wider id is refused.
std::optional<SourceSel> capture_source(const tavric_host_control::model::stream::SourceSel& sel);
tavric_host_control::model::stream::SourceSel actor_source(const SourceSel& sel);

}  // namespace tavric_host::chain_adapter

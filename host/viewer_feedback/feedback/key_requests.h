// What the session's book keeps about a stream's key-frame requests and the
// outage holes the viewer gives up on, beside the lane's link feedback: the
// request record (started afresh with every lane epoch) beside the lane's own
// key-in-delivery and recovery-key flags, the refusal counters, the outage repair owners by lane incarnation and the
// actor's recovery hook. The control side runs its admission rules over a `KeyRequestView` under the book's lock.
//
//   hub->key_requests().with_key_request(sid, [&](KeyRequestView& v) { ... v.record->last_request_us = now; });
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "host/viewer_feedback/feedback/actor_recovery.h"

namespace tavric_host::feedback {

struct KeyRequestRecord {
  std::uint32_t epoch = 0;
  // The decoder facts the last recorded request named.
  std::optional<std::uint64_t> decoder_generation;
  bool allows_reference_recovery = false;
  // Wall-clock µs of the last admitted request.
  std::optional<std::uint64_t> last_request_us;
};

// One stream as a key-frame request sees it, under the book's lock.
struct KeyRequestView {
  // None: the stream is not a live lane.
  std::optional<std::uint32_t> live_epoch;
  bool has_record = false;
  bool multistream = false;
  // The live lane's record; null without a live lane.
  KeyRequestRecord* record = nullptr;
  // A key of the live lane is queued or on its way to the viewer and its
  // repair has not failed. The lane's key custody owns this fact (it alone
  // sees a key start, finish, fail its repair and the lane end); the book
  // only reads the flag it shares with the lane's ledger.
  bool key_in_delivery = false;
  // A recovery key of the live lane is queued or on its way: the lane is in
  // the middle of a recovery. Also the lane's key custody's fact, read from
  // the flag it shares with the ledger.
  bool recovery_in_progress = false;
  // What the lane's link feedback established: the decoder generation and
  // the last decoded frame with the instant it was reported.
  std::optional<std::uint64_t> reported_dgen;
  std::optional<std::uint32_t> reported_dfid;
  std::optional<std::chrono::steady_clock::time_point> reported_at;
};

// In the order of the book's refusal kinds.
enum class KeyRefusalKind : std::uint8_t {
  unknown_stream,
  stale_epoch,
  epoch_required,
  stale_seq,
  too_soon,
  key_in_delivery
};
using KeyRefusalCounts = std::array<std::uint64_t, 6>;

// The actor's retained producer of a stream and the lane epoch it serves;
// none when the actor has no producer for the stream.
using ActorRecoveryHook =
    std::function<std::optional<std::pair<std::uint32_t, std::shared_ptr<const KeyProducer>>>(std::uint32_t sid)>;

}  // namespace tavric_host::feedback

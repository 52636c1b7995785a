// What the egress coordinator needs of a session's native RTP video service:
// the source stamp its send statistics hold, whether it wants the start-up
// unit cache, and the builder of stream 0's native forwarder.
//
// The native path asks for its admission when it needs it: the provider
// hands out a copy of stream 0's gate, which every reconcile installs before
// any forwarder is built.
//
//   coordinator->with_native_video(native, native_flag, game.get());   // before run
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/lanes/egress_adapter/actor_lane_gate.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"

namespace tavric_host::egress_adapter {

// Stream 0's gate as the native path's admission (`native_admits`,
// `keyframe_pending`, `prepare_keyframe`, ...). Fatal without a gate.
using NativeAdmissionProvider = std::function<std::shared_ptr<ActorLaneGate>()>;

struct NativeVideoStart {
  NativeAdmissionProvider admission;
  std::shared_ptr<std::atomic<bool>> flag;
  // The native primary starts from the start-up unit cache: it issues no
  // start-up key request of its own.
  bool startup_cache = false;
};

class NativeVideo {
 public:
  virtual ~NativeVideo() = default;
  // The value of the send statistics' current record when their own slot is
  // empty and that record is ready; none otherwise.
  virtual std::optional<std::uint64_t> ready_source_stamp() const = 0;
  // The service's own opt-out is clear and the warm start-up cache is on.
  virtual bool startup_cache_wanted() const = 0;
  // The builder of stream 0's native forwarder.
  virtual std::shared_ptr<stream_supervisor::NativeVideoFactory> factory(NativeVideoStart start) = 0;
};

}  // namespace tavric_host::egress_adapter

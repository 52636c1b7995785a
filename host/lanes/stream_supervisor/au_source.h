// Where a lane finds its capture chain's broadcast of base access units, the
// stream's generations and its source identity.
//
// The reference implementation is a direct view of the stream registry and
// the chain spawner; the actor mode's sources belong to the egress
// coordinator. The forwarder set reads `confirm_gen` to restart a forwarder
// whose stream moved on, and binds new forwarders with `subscribe_bound`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/media/video_au/base_au.h"
#include "host/media/video_au/chroma_au.h"
#include "host/media/wire/stream_init.h"
#include "host/viewer_feedback/feedback/actor_recovery.h"
#include "platform/runtime/broadcast.h"

namespace tavric_host::stream_supervisor {

// A lane's subscription bound to one stream generation.
struct AuSubscription {
  std::optional<wire::SourceIdent> source;  // read after subscribing
  platform::runtime::broadcast::Receiver<video_au::BaseAu> base;
  std::optional<platform::runtime::broadcast::Receiver<video_au::ChromaAu>> chroma;
  std::uint64_t source_gen = 0;  // 0 when unknown
  std::uint32_t gen = 0;         // the stream generation bound to
  bool startup = false;          // the chain subscription's start-up flag
  // The capture chain whose producer the subscription retains; none when it
  // retains none (the lane then has no chunk-repair set-up).
  std::optional<std::uint32_t> producer_chain;
  // The base receiver was positioned for the lane (it starts where the lane
  // must start): the start-up key is not requested.
  bool positioned = false;
  // The retained key-frame producer of the chain record the lane is bound
  // to; none when the source retains none (the reference sources).
  std::shared_ptr<feedback::KeyProducer> producer;
};

class AuSource {
 public:
  virtual ~AuSource() = default;
  // Records that forwarder (sid, epoch) bound to `sub`.
  virtual void publish_bound(std::uint32_t sid, std::uint32_t epoch, const AuSubscription& sub) = 0;
  virtual std::optional<AuSubscription> subscribe_native_av1(std::uint32_t sid,
                                                             std::optional<std::uint32_t> expected_gen) = 0;
  virtual bool native_av1_requested() = 0;
  virtual bool av1_exclusive(std::uint32_t sid) = 0;
  // None when `expected_gen` is given and the stream's generation differs,
  // or when no chain is live for the stream.
  virtual std::optional<AuSubscription> subscribe_bound(std::uint32_t sid,
                                                        std::optional<std::uint32_t> expected_gen) = 0;
  virtual std::optional<platform::runtime::broadcast::Receiver<video_au::ChromaAu>> subscribe_chroma(
      std::uint32_t sid) = 0;
  virtual std::optional<platform::runtime::broadcast::Receiver<video_au::BaseAu>> subscribe(std::uint32_t sid) = 0;
  virtual std::optional<wire::SourceIdent> source(std::uint32_t sid) = 0;
  // 0 when the stream is unknown.
  virtual std::uint32_t confirm_gen(std::uint32_t sid) = 0;
  virtual std::uint64_t expected_src_gen(std::uint32_t sid) = 0;
};

}  // namespace tavric_host::stream_supervisor

// The reference mode's registry of live secondary chains, one object built
// by whoever composes that mode and handed to the code that opens and reads
// its streams. The stream manager opens an extra stream with `spawn`, which
// builds the stream's owned chain (with the reference fact sink) and
// registers it as a `LiveChain` under its stream id (the sink republishes the
// workspace generation the registry is built with); sessions find it with
// `get`; `teardown` stops and releases it. The primary (stream 0) is never
// registered here: the session's media start captures it.
//
//   auto registry = std::make_shared<chain_registry::Registry>(workspace);
//   auto live = registry->spawn(StreamId(2), stream_mgr::SourceSel::window(42), 8'000'000, spawner);
//   if (!live) return refuse(live.error());
//   if ((*live)->await_ready(5s).kind != Readiness::Kind::Ready) ...;
//   auto rx = (*live)->subscribe();
//   ...
//   if (!registry->teardown(StreamId(2))) retry_later();   // the source stays claimed
//
// No registry lock is held while a chain is built, stopped, joined, retired or
// waited for. An id is reserved while its chain is built, so two opens of one
// stream never start two producers on one capture chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "host/chains/chain_core/owned_chain.h"
#include "host/chains/chain_core/watch_clock.h"
#include "host/chains/chain_spawn/readiness.h"
#include "host/media/chain_api/chain_port.h"
#include "host/policy/stream_mgr/stream_mgr.h"

namespace tavric_host::workspace_gen {
class WorkspaceGeneration;
}

namespace tavric_host::chain_registry {

using chain_spawn::Readiness;
using stream_mgr::StreamError;
using stream_mgr::StreamId;

// How long a teardown waits for the producer before keeping the registration.
inline constexpr std::chrono::seconds TEARDOWN_BOUND{3};

// A registered secondary chain: its owned chain and stream id.
class LiveChain {
 public:
  // `capture`: the capture chain the stream runs on, which its subscribers
  // are noted on; none notes nothing.
  LiveChain(std::shared_ptr<chain_core::OwnedChain> chain, StreamId sid, std::shared_ptr<chain_core::WatchClock> clock,
            std::shared_ptr<chain_api::ChainPort> capture = nullptr)
      : chain_(std::move(chain)), sid_(sid), clock_(std::move(clock)), capture_(std::move(capture)) {}

  StreamId sid() const noexcept { return sid_; }
  const std::shared_ptr<chain_core::OwnedChain>& chain() const noexcept { return chain_; }
  // Polls every 5 ms while the chain is starting, up to `bound`; the last
  // readiness seen (`Starting` when the bound passed).
  Readiness await_ready(std::chrono::milliseconds bound) const;
  // An ordinary subscriber's receiver (no start-up cursor), noted on the
  // stream's capture chain. No exclusive AV1 owner exists in this mode, so a
  // refusal is a broken invariant.
  chain_core::BaseReceiver subscribe() const;

 private:
  std::shared_ptr<chain_core::OwnedChain> chain_;
  StreamId sid_;
  std::shared_ptr<chain_core::WatchClock> clock_;
  std::shared_ptr<chain_api::ChainPort> capture_;
};

using ChainMap = std::map<std::uint32_t, std::shared_ptr<LiveChain>>;

// The registry, held locked.
struct LockedChains {
  std::unique_lock<std::mutex> lock;
  const ChainMap& map;
};

class Registry {
 public:
  // The chains' fact sinks republish `workspace` (none: a generation of the
  // registry's own, which nothing watches).
  explicit Registry(std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace = nullptr);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Builds and registers the chain of an extra stream. `NoSuchStream` for the
  // primary, `AlreadyOpen` for an id registered or being built,
  // `BackendRefused` with the construction's text (or for a source id wider
  // than capture takes); nothing is registered then.
  std::expected<std::shared_ptr<LiveChain>, StreamError> spawn(
      StreamId sid, stream_mgr::SourceSel source, std::uint32_t base_bitrate,
      std::shared_ptr<chain_spawn::ChainSpawner> spawner,
      std::shared_ptr<chain_core::WatchClock> clock = chain_core::real_clock());
  std::shared_ptr<LiveChain> get(StreamId sid);
  LockedChains chains();
  // Stops the stream's producer and, once it joined within 3 s, removes the
  // registration and retires the chain: true when no chain is registered
  // afterwards. A producer that did not stop keeps its registration (the
  // source stays claimed) and a later teardown waits on the same producer.
  bool teardown(StreamId sid);

 private:
  std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace_;
  // The table the chains' fact sinks are installed in while they run.
  std::shared_ptr<chain_facts::SinkTable> fact_sinks_ = std::make_shared<chain_facts::SinkTable>();
  std::mutex mu_;
  ChainMap chains_;
  std::set<std::uint32_t> opening_;  // ids whose chain is being built
};

}  // namespace tavric_host::chain_registry

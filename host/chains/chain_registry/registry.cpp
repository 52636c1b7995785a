#include "host/chains/chain_registry/registry.h"

#include <string>
#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::chain_registry {

namespace {

constexpr const char* kRegistryLog = "tavric_host::chain_spawn";

StreamError error_of(StreamError::Kind kind, StreamId sid, std::string text = {}) {
  StreamError e;
  e.kind = kind;
  e.sid = sid;
  e.text = std::move(text);
  return e;
}

}  // namespace

Readiness LiveChain::await_ready(std::chrono::milliseconds bound) const {
  const auto deadline = clock_->now() + bound;
  for (;;) {
    auto r = chain_->readiness();
    if (r.kind != Readiness::Kind::Starting || clock_->now() >= deadline) return r;
    clock_->sleep(chain_core::WATCH_POLL);
  }
}

chain_core::BaseReceiver LiveChain::subscribe() const {
  auto sub = chain_->subscribe_base_inner(false, 0, chain_core::CursorRequest{});
  if (sub.kind == chain_core::Subscription::Kind::Refused || !sub.receiver) {
    platform::runtime::panic("Reference primary cannot coexist with Actor AV1 owner");
  }
  if (capture_) capture_->note_base_subscriber();
  return std::move(*sub.receiver);
}

Registry::Registry(std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace)
    : workspace_(workspace ? std::move(workspace) : std::make_shared<workspace_gen::WorkspaceGeneration>()) {}

std::expected<std::shared_ptr<LiveChain>, StreamError> Registry::spawn(
    StreamId sid, stream_mgr::SourceSel source, std::uint32_t base_bitrate,
    std::shared_ptr<chain_spawn::ChainSpawner> spawner, std::shared_ptr<chain_core::WatchClock> clock) {
  if (sid.is_primary()) return std::unexpected(error_of(StreamError::Kind::NoSuchStream, sid));
  if (source.id > UINT32_MAX) {
    return std::unexpected(
        error_of(StreamError::Kind::BackendRefused, sid, "the source id does not fit a capture source"));
  }
  {
    std::lock_guard lock(mu_);
    if (chains_.contains(sid.value()) || opening_.contains(sid.value())) {
      return std::unexpected(error_of(StreamError::Kind::AlreadyOpen, sid));
    }
    opening_.insert(sid.value());
  }
  const auto capture = source.kind == stream_mgr::SourceSel::Kind::Window
                           ? chain_api::SourceSel::window(static_cast<std::uint32_t>(source.id))
                           : chain_api::SourceSel::display(static_cast<std::uint32_t>(source.id));
  // Asked before the spawner is handed on: the chain its start runs on.
  auto port = spawner ? spawner->chain(sid.value()) : nullptr;
  auto built = chain_core::construct(sid.value(), capture, base_bitrate, 0, std::nullopt,
                                     std::make_shared<chain_facts::Reference>(sid.value(), workspace_), fact_sinks_,
                                     std::move(spawner), clock);
  std::lock_guard lock(mu_);
  opening_.erase(sid.value());
  if (!built) return std::unexpected(error_of(StreamError::Kind::BackendRefused, sid, std::move(built.error())));
  auto live = std::make_shared<LiveChain>(std::move(*built), sid, std::move(clock), std::move(port));
  chains_[sid.value()] = live;
  return live;
}

std::shared_ptr<LiveChain> Registry::get(StreamId sid) {
  std::lock_guard lock(mu_);
  const auto it = chains_.find(sid.value());
  return it == chains_.end() ? nullptr : it->second;
}

LockedChains Registry::chains() { return LockedChains{std::unique_lock(mu_), chains_}; }

bool Registry::teardown(StreamId sid) {
  auto live = get(sid);
  if (!live) return true;
  const auto& chain = live->chain();
  chain->request_stop();
  if (!chain->join_within(TEARDOWN_BOUND)) {
    TAVRIC_ERROR(kRegistryLog,
                 "capture chain did not stop within the bound — keeping its join handle so a retry still waits on the "
                 "SAME producer",
                 {"sid", sid.value()});
    TAVRIC_ERROR(kRegistryLog,
                 "chain did not stop within the teardown bound — keeping its registration so the source stays claimed "
                 "and the stop can be retried",
                 {"sid", sid.value()});
    return false;
  }
  {
    std::lock_guard lock(mu_);
    // Only this very chain: a concurrent teardown may have removed it already.
    const auto it = chains_.find(sid.value());
    if (it != chains_.end() && it->second == live) chains_.erase(it);
  }
  chain->retire();
  return true;
}

}  // namespace tavric_host::chain_registry

#include "host/policy/chain_facts/chain_facts.h"

#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "platform/log/log.h"

namespace tavric_host::chain_facts {
namespace {

constexpr std::string_view kTarget = "tavric_host::chain_facts";

}  // namespace

void Reference::republish() const {
  if (workspace_) workspace_->publish();
}

void Reference::producer_exited() {
  if (!stream_mgr::mark_failed_inner(stream_mgr::StreamId(sid_), "capture producer exited", std::nullopt)) return;
  TAVRIC_WARN(kTarget, "chain producer exited while Active — marked Failed", {"sid", sid_});
  republish();
}

void Reference::primary_resolved(SourceKind kind, std::uint32_t id, std::string label) {
  const auto source =
      kind == SourceKind::Window ? stream_mgr::SourceSel::window(id) : stream_mgr::SourceSel::display(id);
  stream_mgr::register_primary(source, label);
  republish();
}

void SinkTable::install(std::uint32_t sid, std::shared_ptr<ChainFactSink> sink) {
  std::shared_ptr<ChainFactSink> old;
  {
    std::lock_guard lock(mutex_);
    auto& slot = map_[sid];
    old = std::exchange(slot, std::move(sink));
  }
  // `old` is released here, outside the table lock.
}

void SinkTable::uninstall(std::uint32_t sid, const std::shared_ptr<ChainFactSink>& sink) {
  std::shared_ptr<ChainFactSink> removed;
  std::unique_lock lock(mutex_);
  const auto it = map_.find(sid);
  if (it == map_.end() || it->second.get() != sink.get()) return;
  removed = std::move(it->second);
  map_.erase(it);
  lock.unlock();
}

std::shared_ptr<ChainFactSink> SinkTable::sink(std::uint32_t sid) {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(sid);
  return it == map_.end() ? nullptr : it->second;
}

std::shared_ptr<RecoveryOwner> SinkTable::recovery_owner(std::uint32_t sid) {
  const auto s = sink(sid);
  return s ? s->recovery_publication() : nullptr;
}

void primary_resolved(SinkTable* sinks, std::uint32_t sid, SourceKind kind, std::uint32_t id, std::string label) {
  if (const auto s = sinks ? sinks->sink(sid) : nullptr) {
    s->primary_resolved(kind, id, std::move(label));
    return;
  }
  TAVRIC_ERROR(kTarget,
               "chain fact reported with NO consequences installed — a composition defect; the fact is dropped rather "
               "than routed into Reference authority",
               {"sid", sid}, {"fact", "primary_resolved"});
}

}  // namespace tavric_host::chain_facts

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

SinkTable& sinks() {
  static auto* const table = new SinkTable();
  return *table;
}

std::unique_lock<std::mutex> SinkTable::lock(SinkMap*& map) {
  std::unique_lock lock(mutex_);
  map = &map_;
  return lock;
}

void SinkTable::install(std::uint32_t sid, std::shared_ptr<ChainFactSink> sink) {
  std::shared_ptr<ChainFactSink> old;
  {
    SinkMap* map = nullptr;
    auto held = lock(map);
    auto& slot = (*map)[sid];
    old = std::exchange(slot, std::move(sink));
  }
  // `old` is released here, outside the table lock.
}

std::unique_lock<std::mutex> table(SinkMap*& map) { return sinks().lock(map); }

void uninstall(std::uint32_t sid, const std::shared_ptr<ChainFactSink>& sink) {
  std::shared_ptr<ChainFactSink> removed;
  SinkMap* map = nullptr;
  auto lock = table(map);
  const auto it = map->find(sid);
  if (it == map->end() || it->second.get() != sink.get()) return;
  removed = std::move(it->second);
  map->erase(it);
  lock.unlock();
}

std::shared_ptr<ChainFactSink> sink(std::uint32_t sid) {
  SinkMap* map = nullptr;
  auto lock = table(map);
  const auto it = map->find(sid);
  return it == map->end() ? nullptr : it->second;
}

std::shared_ptr<RecoveryOwner> recovery_owner(std::uint32_t sid) {
  const auto s = sink(sid);
  return s ? s->recovery_publication() : nullptr;
}

void primary_resolved(std::uint32_t sid, SourceKind kind, std::uint32_t id, std::string label) {
  if (const auto s = sink(sid)) {
    s->primary_resolved(kind, id, std::move(label));
    return;
  }
  TAVRIC_ERROR(kTarget,
               "chain fact reported with NO consequences installed — a composition defect; the fact is dropped rather "
               "than routed into Reference authority",
               {"sid", sid}, {"fact", "primary_resolved"});
}

}  // namespace tavric_host::chain_facts

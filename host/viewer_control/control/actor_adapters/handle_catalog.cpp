#include "host/viewer_control/control/actor_adapters/handle_catalog.h"

#include <cassert>
#include <utility>

namespace tavric_host::control::actor_adapters {

namespace hc = tavric_host_control;

std::optional<authority::CatalogAudience> catalog_audience(const hc::handles::CatalogAudience& committed) {
  if (!committed.snapshot) return std::nullopt;
  authority::CatalogAudience audience;
  if (const auto& current = committed.snapshot->current) {
    const bool window = current->kind == hc::model::stream::SourceSel::Kind::Window;
    audience.current = SourceRef{.kind = window ? SourceKind::window : SourceKind::display, .id = current->id};
  }
  return audience;
}

HandleCatalog::HandleCatalog(std::shared_ptr<hc::handles::SessionHandle> session) : session_(std::move(session)) {
  assert(session_ != nullptr);
}

platform::runtime::Task<std::optional<authority::CatalogAudience>> HandleCatalog::list_catalog() {
  auto committed = co_await session_->list_catalog();
  if (!committed) co_return std::nullopt;  // the actor refused it, or never answered
  co_return catalog_audience(*committed);
}

}  // namespace tavric_host::control::actor_adapters

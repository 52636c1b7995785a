// The actor authority's catalogue port over the session's handle: the
// catalogue request goes to the host-control actor, and the catalogue its
// commit carries back becomes the audience the "sources" frame is built from.
//
//   ActorControlParts parts{.session = handle, .catalog = std::make_shared<HandleCatalog>(handle), ...};
//
// A refused or unanswered request, and an answer without a catalogue, give
// none (nothing is sent). A catalogue without a current source is the
// actor's mark that the session has no enumeration authority.
#pragma once

#include <memory>
#include <optional>

#include "host-control/handles/session_handle.h"
#include "host/viewer_control/control/actor_authority.h"

namespace tavric_host::control::actor_adapters {

// The audience a committed catalogue request carries; none without a
// catalogue.
std::optional<authority::CatalogAudience> catalog_audience(
    const tavric_host_control::handles::CatalogAudience& committed);

class HandleCatalog final : public authority::ActorCatalog {
 public:
  // `session` is required.
  explicit HandleCatalog(std::shared_ptr<tavric_host_control::handles::SessionHandle> session);

  platform::runtime::Task<std::optional<authority::CatalogAudience>> list_catalog() override;

 private:
  std::shared_ptr<tavric_host_control::handles::SessionHandle> session_;
};

}  // namespace tavric_host::control::actor_adapters

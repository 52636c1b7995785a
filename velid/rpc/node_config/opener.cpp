/*
 * Combines the opener's own settings with the inputs of one server start, opens the node config
 * handle from them, keeps that handle for later callers and returns it as a guarded service. A
 * failed open returns its error and leaves the kept handle as it was.
 */
#include "velid/rpc/node_config/opener.h"

#include "velid/rpc/node_config/server.h"

namespace velid::rpc::node_config {

namespace rt = platform::runtime;

rt::Task<std::expected<std::shared_ptr<server::ServiceDispatch>, error::Error>> NodeConfigOpener::open(
    const node::Node& node, remote_config::StartInputs inputs) const {
  Init init;
  init.identity = std::move(inputs.identity);
  init.properties = std::move(inputs.properties);
  init.local_identity = std::move(inputs.local_identity);
  init.connect = std::make_shared<config::connect::LiveConnect>(settings_.connect, std::nullopt, false);
  init.expose = std::make_shared<config::expose::LiveExpose>(settings_.expose);
  init.sources = settings_.sources;
  init.locks = std::move(inputs.locks);
  init.enrollment = settings_.enrollment;
  init.audit = settings_.audit;
  auto handle = co_await NodeConfigHandle::open(node, std::move(init));
  if (!handle) co_return std::unexpected(handle.error());
  {
    // The lock covers just the assignment; the copy has to be made before the move below empties
    // the local handle.
    std::lock_guard lock(mu_);
    handle_ = *handle;
  }
  co_return guarded_node_config(std::move(*handle));
}

std::shared_ptr<NodeConfigHandle> NodeConfigOpener::handle() const {
  std::lock_guard lock(mu_);
  return handle_;
}

}  // namespace velid::rpc::node_config

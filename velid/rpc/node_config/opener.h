// What the server start opens when `[remote_config]` is on: the handle over
// the node's local [connect] and [expose] settings, and the NodeConfig
// service behind its guard. After the start, `handle()` gives the live
// [connect] and [expose] settings to hand on to the connection layer and the
// HTTP exposure.
//
//   auto opener = std::make_shared<NodeConfigOpener>(connect, expose);
//   auto server = co_await VelidServerBuilder().config(st).remote_config(opener).start();
//   auto live_connect = opener->handle()->connect();
#pragma once

#include <memory>
#include <mutex>

#include "velid/rpc/node_config/handle.h"
#include "velid/rpc/remote_config.h"

namespace velid::rpc::node_config {

struct OpenerSettings {
  config::connect::ConnectConfig connect;
  config::expose::ExposeConfig expose;
  ValueSources sources;
  std::shared_ptr<AuditSink> audit;                    // none ships with this node
  std::shared_ptr<const EnrollmentLookup> enrollment;  // none in this node's assembly: no change is accepted
};

class NodeConfigOpener final : public remote_config::Opener {
 public:
  explicit NodeConfigOpener(OpenerSettings settings) : settings_(std::move(settings)) {}
  platform::runtime::Task<std::expected<std::shared_ptr<server::ServiceDispatch>, error::Error>> open(
      const node::Node& node, remote_config::StartInputs inputs) const override;
  // The handle of the last successful open; none before.
  std::shared_ptr<NodeConfigHandle> handle() const;

 private:
  OpenerSettings settings_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<NodeConfigHandle> handle_;
};

}  // namespace velid::rpc::node_config

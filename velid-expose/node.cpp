#include "velid-expose/node.h"

#include "velid-expose/relay.h"

namespace velid_expose::node {

ExposeNode::ExposeNode()
    : targets_(std::make_shared<velid_transport_core::tunnel::LocalTargetRegistry>()),
      exposed_(std::make_shared<platform::runtime::watch::Sender<Exposed>>(
          platform::runtime::watch::channel<Exposed>(Exposed{}).first)) {}

void ExposeNode::expose_http(const std::string& name, gate::NameApprover approver, gate::ServiceHandler handler) {
  auto acceptor =
      std::make_shared<relay::ServiceAcceptor>(std::make_shared<const gate::NameApprover>(std::move(approver)),
                                               std::make_shared<const gate::ServiceHandler>(std::move(handler)));
  targets_->register_acceptor(name, std::move(acceptor));
  if (name != kRouteControl) note_exposed(name);
}

void ExposeNode::note_exposed(const std::string& name) {
  exposed_->send_if_modified([&](Exposed& set) { return set.insert(name).second; });
}

void ExposeNode::attach(velid_transport_core::CoreConnection& conn) const { conn.set_local_targets(targets_); }

}  // namespace velid_expose::node

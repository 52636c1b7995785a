// Shared pieces of the node-configuration tests: a body run against one
// in-memory loopback node, and the live cells of a node on default settings.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid/rpc/node_config/handle.h"
#include "velid/rpc/node_config/testing/enrollment.h"
#include "velid/rpc/testing/nodes.h"

namespace velid::rpc::node_config::testing {

// `body(node)` returns a task; the node shuts down after it.
template <typename F>
void with_node(F body) {
  platform::runtime::Runtime::current_thread().block_on([](F body) -> platform::runtime::Task<void> {
    auto node = co_await rpc::testing::loopback_node();
    co_await body(*node);
    co_await node->shutdown();
  }(std::move(body)));
}

// Default local settings; `admin`: a lookup that grants "velid.config-admin".
inline Init local_init(std::vector<std::string> locks = {}, bool admin = false,
                       std::shared_ptr<AuditSink> audit = nullptr) {
  Init init;
  init.identity = std::make_shared<identity::LiveIdentity>();
  init.properties = std::make_shared<baseline::LiveProperties>();
  init.connect = std::make_shared<config::connect::LiveConnect>(config::connect::ConnectConfig{}, std::nullopt, false);
  init.expose = std::make_shared<config::expose::LiveExpose>(config::expose::ExposeConfig{});
  init.locks = std::move(locks);
  if (admin) init.enrollment = FixedLookup::roles("velid.gateway , velid.config-admin");
  init.audit = std::move(audit);
  return init;
}

// Writes `bytes` as the node's stored record, as an earlier run would have.
inline platform::runtime::Task<void> seed(const node::Node& node, std::string bytes) {
  auto store = co_await Store::open(node);
  if (!store) std::abort();
  std::vector<std::pair<docs::Bytes, docs::Bytes>> items;
  items.emplace_back(docs::Bytes(kRecordKey.begin(), kRecordKey.end()), docs::Bytes(bytes.begin(), bytes.end()));
  std::string author = store->author;
  auto written = co_await store->doc.set_bytes_many_durable(std::move(author), std::move(items));
  if (!written) std::abort();
}

}  // namespace velid::rpc::node_config::testing

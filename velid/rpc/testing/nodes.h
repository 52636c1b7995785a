// Test nodes and an echo service with a contract: in-memory framework nodes
// on loopback, and documents of a bare in-memory store for tests that run
// without a node (virtual time).
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/docs/store.h"
#include "platform/p2p/endpoint_id.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/contract/canonical.h"
#include "velid-transport-core/docs_client/docs_client.h"
#include "velid-transport-core/node/node.h"
#include "velid/rpc/contract.h"
#include "velid/rpc/node.h"
#include "velid/rpc/server/call.h"
#include "velid/rpc/server/service.h"

namespace velid::rpc::testing {

inline platform::runtime::Task<std::shared_ptr<node::Node>> loopback_node() {
  std::optional<velid_transport_core::CoreEndpointConfig> config(std::in_place);
  config->relay_mode = "disabled";
  config->bind_addr = "127.0.0.1:0";
  auto starting =
      velid_transport_core::CoreNode::memory_with_alpns_and_gc(config, std::vector<std::string>(1, "velid/1"), false);
  auto core = co_await std::move(starting);
  if (!core) std::abort();
  co_return std::make_shared<node::Node>(std::move(*core));
}

inline std::string type_hash_hex(const velid_transport_core::contract::TypeDef& def) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : velid_transport_core::contract::compute_type_hash(
           velid_transport_core::contract::canonical_xlang_bytes_type_def(def))) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

inline contract::ContractArtifacts echo_artifacts(std::string name, std::int32_t version) {
  velid_transport_core::contract::TypeDef ping;
  ping.package = "acme";
  ping.name = "Ping";
  velid_transport_core::contract::FieldDef f;
  f.name = "text";
  f.value_primitive = "string";
  ping.fields.push_back(f);
  contract::ContractArtifacts a;
  a.contract.name = std::move(name);
  a.contract.version = version;
  a.contract.serialization_modes = {"xlang"};
  velid_transport_core::contract::MethodDef m;
  m.name = "echo";
  m.request_type = m.response_type = type_hash_hex(ping);
  a.contract.methods.push_back(m);
  a.types.push_back(ping);
  return a;
}

// Answers every call with its request; publishes a contract unless told not to.
class EchoService final : public server::ServiceDispatch {
 public:
  EchoService(const std::string& name, std::int32_t version, bool with_contract = true)
      : name_(name), version_(version), with_contract_(with_contract), artifacts_(echo_artifacts(name, version)) {}
  std::string name() const override { return name_; }
  std::int32_t version() const override { return version_; }
  const contract::ContractArtifacts* contract_artifacts() const override {
    return with_contract_ ? &artifacts_ : nullptr;
  }
  platform::runtime::Task<void> dispatch(std::string /*method*/, server::Call call) override {
    auto payload = co_await call.recv_request();
    std::vector<std::uint8_t> reply = payload.value_or(std::vector<std::uint8_t>{});
    velid_transport_core::envelope::RpcStatus ok;
    (void)co_await server::Call::respond(std::move(call), std::move(reply), std::move(ok));
  }

 private:
  std::string name_;
  std::int32_t version_;
  bool with_contract_;
  contract::ContractArtifacts artifacts_;
};

// A document of an in-memory store written by the key's author, for tests
// without a node.
struct BareDocs {
  std::shared_ptr<platform::docs::Store> store;
  platform::p2p::SecretKey key;
  std::string author;

  static BareDocs open() {
    auto store = platform::docs::Store::open(platform::docs::StoreOptions{});
    if (!store) std::abort();
    auto key = platform::p2p::SecretKey::generate();
    if (!key) std::abort();
    std::shared_ptr<platform::docs::Store> shared(std::move(*store));
    if (!import_key(*shared, *key)) std::abort();
    return BareDocs{shared, *key, key->public_id().to_string()};
  }
  // Makes the key an author of the store; its id text.
  static std::optional<std::string> import_key(platform::docs::Store& store, const platform::p2p::SecretKey& key) {
    auto author = velid_transport_core::node_docs_author(key.export_secret_key());
    if (!author || !store.import_author(*author)) return std::nullopt;
    return key.public_id().to_string();
  }
  // A further author of the store (another node writing into the same document); its id text.
  static std::string another_author(platform::docs::Store& store) {
    auto key = platform::p2p::SecretKey::generate();
    if (!key) std::abort();
    auto id = import_key(store, *key);
    if (!id) std::abort();
    return *id;
  }
  docs::Doc create() const {
    auto ns = store->create_namespace();
    if (!ns) std::abort();
    velid_transport_core::CoreDocsClient client{.docs = store,
                                                .engine = nullptr,
                                                .blobs = nullptr,
                                                .endpoint = nullptr,
                                                .address_book = std::nullopt,
                                                .own_relay_url = {}};
    velid_transport_core::CoreDoc core(*ns, nullptr, key, {});
    return docs::Doc(std::move(core), client, author);
  }
};

}  // namespace velid::rpc::testing

// The node's document store between two nodes on loopback: B joins A's
// namespace through its docs client, syncs with A and then holds A's
// entry and, fetched over the blob protocol, its value, which A's view of
// B counts as served.
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/node/node.h"
#include "velid-transport-core/testing/co_assert.h"

namespace velid_transport_core {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace docs = platform::docs;

rt::Task<CoreNode> docs_node() {
  std::optional<CoreEndpointConfig> config(std::in_place);
  config->relay_mode = "disabled";
  config->bind_addr = "127.0.0.1:0";
  auto starting = CoreNode::memory_with_alpns_and_gc(config, std::vector<std::string>(1, "velid/1"), false);
  auto node = co_await std::move(starting);
  if (!node) std::abort();
  co_return std::move(*node);
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(NodeDocs, AJoinedNamespaceSyncsEntriesAndTheirValues) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    CoreNode a = co_await docs_node();
    CoreNode b = co_await docs_node();
    const CoreDocsClient client_a = a.docs_client();
    const CoreDocsClient client_b = b.docs_client();
    docs::Doc doc_a = *client_a.docs->create_namespace();
    const std::vector<std::uint8_t> key = bytes_of("grants/1");
    const std::vector<std::uint8_t> value = bytes_of("the value");
    CO_ASSERT(doc_a.set(*client_a.docs->default_author(), key, value).has_value());
    EXPECT_EQ(client_a.docs->default_author()->to_hex(), a.node_id()) << "the node's author is its key";
    CO_ASSERT(b.add_node_addr_info(a.node_addr_info()).has_value());

    auto joined = co_await client_b.join_and_subscribe_namespace(doc_a.id().to_hex(), a.node_id());
    CO_ASSERT(joined.has_value());
    const std::vector<std::string> replicas(1, a.node_id());
    auto synced = co_await joined->first.sync_with_timeout(replicas, 30s);
    EXPECT_TRUE(synced.has_value()) << (synced ? "" : synced.error().message());
    auto got = co_await joined->first.query_key_prefix(bytes_of("grants/"), std::nullopt);
    CO_ASSERT(got.has_value() && got->size() == 1);
    EXPECT_EQ(got->front().author, a.node_id());

    // The value arrives after the sync, fetched from A.
    auto hash = platform::blobs::hash_from_hex(got->front().content_hash);
    CO_ASSERT(hash.has_value());
    bool complete = false;
    for (int i = 0; i < 500 && !complete; ++i) {
      auto status = b.blob_store()->status(*hash);
      complete = status && status->status == platform::blobs::DownloadStatus::complete;
      if (!complete) co_await rt::timeout(10ms, rt::sleep_forever());
    }
    EXPECT_TRUE(complete);
    // A's view of B carries what A's blob meter counted serving B the value;
    // an identity that is no public key gets no figures.
    std::optional<topology::CorePeerBlobCounters> served;
    for (int i = 0; i < 500; ++i) {
      served = a.with_declarations(topology::CorePeerView{.node_id = b.node_id()}).blobs;
      if (served && served->served_bytes >= value.size()) break;
      co_await rt::timeout(10ms, rt::sleep_forever());
    }
    CO_ASSERT(served.has_value());
    // At least once: B may fetch the value more than once.
    EXPECT_GE(served->served_bytes, value.size());
    EXPECT_EQ(served->fetched_bytes, 0U);
    EXPECT_FALSE(a.with_declarations(topology::CorePeerView{.node_id = "not-a-key"}).blobs.has_value());
    auto access = co_await client_b.stored_access(doc_a.id());
    EXPECT_EQ(access.value(), NamespaceAccess::Read);
    co_await b.close();
    co_await a.close();
  }());
}

}  // namespace
}  // namespace velid_transport_core

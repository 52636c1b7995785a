// A document of an in-memory document store whose values live in an
// in-memory blob store, as on a node, for tests without one.
//
//   auto docs = BlobDocs::open();
//   docs::Doc doc = docs.create();      // written by docs.author()
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/blobs/docs_content/content_store.h"
#include "platform/blobs/store.h"
#include "platform/docs/store.h"
#include "platform/p2p/endpoint_id.h"
#include "velid-transport-core/docs_client/docs_client.h"
#include "velid/docs/docs.h"

namespace velid::connect::registry::testing {

struct BlobDocs {
  std::shared_ptr<platform::blobs::Store> blobs;
  std::shared_ptr<platform::docs::Store> store;
  platform::p2p::SecretKey key;
  std::string author_id;

  static BlobDocs open() {
    auto blobs = platform::blobs::Store::open(platform::blobs::StoreOptions{});
    if (!blobs) std::abort();
    std::shared_ptr<platform::blobs::Store> shared(std::move(*blobs));
    platform::docs::StoreOptions options;
    options.content = std::make_shared<platform::blobs::docs_content::BlobContentStore>(shared);
    auto store = platform::docs::Store::open(std::move(options));
    auto key = platform::p2p::SecretKey::generate();
    if (!store || !key) std::abort();
    std::shared_ptr<platform::docs::Store> docs(std::move(*store));
    auto author = velid_transport_core::node_docs_author(key->export_secret_key());
    if (!author || !docs->import_author(*author)) std::abort();
    return BlobDocs{shared, docs, *key, key->public_id().to_string()};
  }
  const std::string& author() const { return author_id; }
  // A further author of the store (another node writing into the same document); its id text.
  std::string another_author() const {
    auto k = platform::p2p::SecretKey::generate();
    if (!k) std::abort();
    auto a = velid_transport_core::node_docs_author(k->export_secret_key());
    if (!a || !store->import_author(*a)) std::abort();
    return k->public_id().to_string();
  }
  docs::Doc create() const {
    auto ns = store->create_namespace();
    if (!ns) std::abort();
    velid_transport_core::CoreDocsClient client{.docs = store,
                                                .engine = nullptr,
                                                .blobs = blobs,
                                                .endpoint = nullptr,
                                                .address_book = std::nullopt,
                                                .own_relay_url = {}};
    velid_transport_core::CoreDoc core(*ns, blobs, key, {});
    return docs::Doc(std::move(core), client, author_id);
  }
};

}  // namespace velid::connect::registry::testing

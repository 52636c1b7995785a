/*
 * Runs the same document-store scenarios over three kinds of content: the in-memory reference, a
 * blob store in memory and a blob store on disk. The fixture builds the content first and then a
 * document store on top of it, and `Content` hides how each kind receives a download or collects
 * garbage. Two further tests use the blob store directly, for tags, download states and rejected
 * bytes that the shared scenarios do not reach.
 */
#include "platform/blobs/docs_content/content_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/docs/entry.h"
#include "platform/docs/store.h"
#include "platform/docs/testing/scripted_clock.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace platform::blobs::docs_content {
namespace {

using crypto::as_bytes;
using crypto::Bytes;
using docs::ContentHash;
using docs::ContentStatus;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A value of three groups, so a download can hold part of it.
Bytes long_value() {
  // Two full groups and a short third. i * 7 alone would repeat every 256 bytes; adding i / 251
  // makes bytes 256 apart differ.
  Bytes v(2 * kGroupLen + 100);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

// One content store under test, with what a download does to it: a
// verified prefix arriving, then the rest.
struct Kind {
  std::string name;
  bool persistent = false;
  bool blob_store = true;
};

// `store` is what the document store is given; it points to the same object as either `memory` or
// `blobs`. A null `memory` is what sends the helpers below down the blob-store path.
struct Content {
  std::shared_ptr<docs::ContentStore> store;
  std::shared_ptr<docs::MemoryContentStore> memory;  // the reference kind
  std::shared_ptr<BlobContentStore> blobs;

  // Leaves exactly the first group in the blob store. A fatal assertion in these helpers ends only
  // the helper, and the calling test carries on.
  void mark_partial(const Bytes& value) const {
    if (memory) return memory->mark_partial(docs::content_hash_of(value));
    const Hash h = docs::content_hash_of(value).bytes;
    ASSERT_TRUE(blobs->store()->set_download_status(h, DownloadStatus::queued));
    ASSERT_TRUE(blobs->store()->write_verified(h, value.size(), 0, crypto::ByteView(value).first(kGroupLen)));
  }
  void land(const Bytes& value) const {
    if (memory) {
      ASSERT_TRUE(memory->land(value));
      return;
    }
    const Hash h = docs::content_hash_of(value).bytes;
    const auto now = blobs->store()->status(h);
    // Resumes where the verified prefix ends: after mark_partial that is kGroupLen, and for a
    // value not seen before it is 0, so the whole value is written.
    const std::uint64_t from = now ? now->local_bytes : 0;
    const auto done = blobs->store()->write_verified(h, value.size(), from, crypto::ByteView(value).subspan(from));
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status, DownloadStatus::complete);
  }
  // Returns how many values the pass removed, so one expected number serves all the kinds.
  std::size_t collect() const {
    if (memory) return memory->collect_garbage();
    return static_cast<std::size_t>(blobs->collect_garbage()->removed);
  }
};

class ContentKinds : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { open(); }

  void open() {
    if (!GetParam().blob_store) {
      // The reference content is kept if it already exists, because it has no directory to be
      // loaded from again.
      if (!content.memory) content.memory = std::make_shared<docs::MemoryContentStore>();
      content.store = content.memory;
    } else {
      std::optional<std::filesystem::path> blobs_dir;
      if (GetParam().persistent) blobs_dir = dir.path() / "blobs";
      auto opened = Store::open({.dir = blobs_dir});
      ASSERT_TRUE(opened);
      content.blobs = std::make_shared<BlobContentStore>(std::shared_ptr<Store>(std::move(*opened)));
      content.store = content.blobs;
    }
    std::optional<std::filesystem::path> docs_dir;
    if (GetParam().persistent) docs_dir = dir.path() / "docs";
    auto opened = docs::Store::open({.dir = docs_dir, .clock = clock, .content = content.store});
    ASSERT_TRUE(opened);
    store = std::move(*opened);
  }
  // Drops the document store first, since it was built on the content, then both of the fixture's
  // pointers to the content store. Only then are the same directories opened again, so what is
  // read afterwards comes from disk.
  void reopen() {
    store.reset();
    content.blobs.reset();
    content.store.reset();
    open();
  }

  // Members are destroyed in reverse order: the document store goes first and the scratch
  // directory last, after the stores that keep files in it.
  test_support::ScratchDir dir{"tavric-blob-content"};
  std::shared_ptr<docs::testing::ScriptedClock> clock = std::make_shared<docs::testing::ScriptedClock>();
  Content content;
  std::unique_ptr<docs::Store> store;
};

TEST_P(ContentKinds, ValuesGoInAndComeBackInOrderWithTheEmptyOneUnlookedUp) {
  auto doc = *store->create_namespace();
  const auto me = *store->default_author();
  const std::string value = "the grant record of one viewer";
  const auto e = doc.set(me, as_bytes("k1"), as_bytes(value));
  ASSERT_TRUE(e);
  // An independent check of the hash, made only where the b3sum tool is installed.
  if (test_support::tool_available("b3sum")) {
    const std::string file = dir.write("value", value);
    EXPECT_EQ(test_support::run_command({"b3sum", "--no-names", file}).out, e->hash.to_hex() + "\n");
  }
  const Bytes big = long_value();
  const auto e2 = doc.set(me, as_bytes("k2"), big);
  ASSERT_TRUE(e2);
  const ContentHash unknown = docs::content_hash_of(as_bytes("?"));
  // Answers come back in the order asked, with an empty slot for the unknown hash. The empty value
  // was never set, yet it reads as complete.
  const auto back = *doc.read_contents_if_complete(std::vector{e->hash, docs::empty_content_hash(), unknown, e2->hash});
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0], b(value));
  EXPECT_EQ(back[1], Bytes());
  EXPECT_EQ(back[2], std::nullopt);
  EXPECT_EQ(back[3], big);
  EXPECT_EQ(*doc.content_status(e->hash), ContentStatus::complete);
  EXPECT_EQ(*doc.content_status(docs::empty_content_hash()), ContentStatus::complete);
  EXPECT_EQ(*doc.content_status(unknown), ContentStatus::missing);
  // The same value twice is one blob.
  EXPECT_EQ(doc.set(me, as_bytes("k3"), as_bytes(value))->hash, e->hash);

  if (!GetParam().persistent) return;
  // Taken before reopen(), which drops the store that `doc` came from.
  const docs::NamespaceId id = doc.id();
  reopen();
  auto again = store->open_namespace(id);
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again);
  const auto kept = *(*again)->read_contents_if_complete(std::vector{e->hash, e2->hash});
  EXPECT_EQ(kept[0], b(value));
  EXPECT_EQ(kept[1], big);
}

TEST_P(ContentKinds, ContentReadyFollowsWhenARemoteEntrysValueLands) {
  const auto writer_secret = *docs::NamespaceSecret::generate();
  const auto writer = *docs::Author::generate();
  const Bytes later = long_value();
  // The entry names the hash and length of a value that has not arrived, as happens when a
  // document syncs ahead of its content.
  const docs::Entry entry{writer_secret.id(), writer.id(), b("k"), docs::content_hash_of(later), later.size(), 7};
  auto remote = *store->import_namespace(docs::Capability::read(writer_secret.id()));
  auto events = *remote.subscribe();
  ASSERT_EQ(
      *remote.insert_remote(docs::PeerId{}, docs::encode_signed_entry(*docs::sign_entry(entry, writer_secret, writer))),
      docs::RemoteOutcome::inserted);
  // Takes the insert event off the queue, so that the later checks see only events caused by the
  // content.
  ASSERT_TRUE(std::holds_alternative<docs::RemoteInsert>(*events.try_recv()));
  const ContentHash h = entry.hash;
  EXPECT_EQ((*remote.read_contents_if_complete(std::vector{h}))[0], std::nullopt);
  EXPECT_EQ(*remote.content_status(h), ContentStatus::missing);
  content.mark_partial(later);
  EXPECT_EQ(*remote.content_status(h), ContentStatus::partial);
  EXPECT_EQ((*remote.read_contents_if_complete(std::vector{h}))[0], std::nullopt);
  // A partial arrival must raise no event.
  EXPECT_TRUE(events.try_recv().error().is_empty());

  content.land(later);
  const auto ready = events.try_recv();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(std::holds_alternative<docs::ContentReady>(*ready));
  EXPECT_EQ(std::get<docs::ContentReady>(*ready).hash, h);
  EXPECT_EQ((*remote.read_contents_if_complete(std::vector{h}))[0], later);
  EXPECT_EQ(*remote.content_status(h), ContentStatus::complete);
  // Content no entry of this document names tells it nothing.
  content.land(b("unrelated"));
  EXPECT_TRUE(events.try_recv().error().is_empty());
}

TEST_P(ContentKinds, GarbageCollectionKeepsWhatEntriesName) {
  auto doc = *store->create_namespace();
  const auto me = *store->default_author();
  ASSERT_TRUE(doc.set(me, as_bytes("k"), as_bytes("first")));
  // Replaces the entry under the same key, so no entry names "first" any more.
  ASSERT_TRUE(doc.set(me, as_bytes("k"), as_bytes("second")));
  // Goes straight into the content store, without an entry.
  ASSERT_TRUE(content.store->put(as_bytes("loose")));
  EXPECT_EQ(content.collect(), 2u);  // "first" and "loose"
  EXPECT_EQ(*content.store->status(docs::content_hash_of(as_bytes("second"))), ContentStatus::complete);
  EXPECT_EQ(*content.store->status(docs::content_hash_of(as_bytes("first"))), ContentStatus::missing);
  EXPECT_EQ(*content.store->status(docs::content_hash_of(as_bytes("loose"))), ContentStatus::missing);
  // Once the document store is gone its callback keeps nothing.
  store.reset();
  // Only "second" was left, so exactly one value is removed.
  EXPECT_EQ(content.collect(), 1u);
}

// The last argument uses Kind::name as the test name suffix, so those names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(, ContentKinds,
                         ::testing::Values(Kind{"reference", false, false}, Kind{"blobs_in_memory", false, true},
                                           Kind{"blobs_persistent", true, true}),
                         [](const auto& info) { return info.param.name; });

TEST(BlobContentStore, TheBlobStoresTagsStillProtectAndItsOwnPassesAskTheDocumentStore) {
  std::shared_ptr<Store> blobs(std::move(*Store::open({})));
  auto content = std::make_shared<BlobContentStore>(blobs);
  auto docs_store = std::move(*docs::Store::open({.content = content}));
  auto doc = *docs_store->create_namespace();
  const auto e = *doc.set(*docs_store->default_author(), as_bytes("k"), as_bytes("named"));
  const Hash tagged = *blobs->add_bytes(as_bytes("tagged"), "keep");
  const Hash loose = *blobs->add_bytes(as_bytes("loose"));
  // A pass of the blob store's own, given the protector.
  EXPECT_EQ(blobs->collect_garbage(content->protector())->removed, 1u);
  EXPECT_TRUE((*blobs->get_complete(std::vector{e.hash.bytes, tagged}))[1]);
  EXPECT_EQ((*blobs->statuses(std::vector{loose}))[0], std::nullopt);
  EXPECT_EQ((*doc.read_contents_if_complete(std::vector{e.hash}))[0], b("named"));
}

TEST(BlobContentStore, AQueuedDownloadWithNothingHereIsMissingAndOnlyARightWholeIsReady) {
  std::shared_ptr<Store> blobs(std::move(*Store::open({})));
  BlobContentStore content(blobs);
  const Bytes v = long_value();
  const Hash h = docs::content_hash_of(v).bytes;
  ASSERT_TRUE(blobs->set_download_status(h, DownloadStatus::queued));
  EXPECT_EQ(*content.status(ContentHash{h}), ContentStatus::missing);
  ASSERT_TRUE(blobs->set_download_status(h, DownloadStatus::downloading));
  // Partial on status alone, as no bytes have been written yet.
  EXPECT_EQ(*content.status(ContentHash{h}), ContentStatus::partial);
  ASSERT_TRUE(blobs->write_verified(h, v.size(), 0, crypto::ByteView(v).first(kGroupLen)));
  ASSERT_TRUE(blobs->set_download_status(h, DownloadStatus::no_provider));
  // A verified prefix is partly here even when no provider has the rest.
  EXPECT_EQ(*content.status(ContentHash{h}), ContentStatus::partial);
  // Bytes that do not hash right never complete it, and nobody hears of them.
  bool told = false;
  content.set_on_ready([&](const ContentHash&) { told = true; });
  Bytes wrong(v.begin() + kGroupLen, v.end());
  // One flipped bit leaves the length right, so only the hash check can refuse the write.
  wrong.back() ^= 1;
  EXPECT_FALSE(blobs->write_verified(h, v.size(), kGroupLen, wrong));
  EXPECT_FALSE(told);
  EXPECT_EQ((*content.read_if_complete(ContentHash{h})), std::nullopt);
}

}  // namespace
}  // namespace platform::blobs::docs_content

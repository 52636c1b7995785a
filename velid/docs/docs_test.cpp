// Documents through the framework's handles, on real nodes on loopback.
#include "velid/docs/docs.h"

#include <gtest/gtest.h>

#include "platform/blobs/store.h"
#include "platform/docs/events.h"
#include "platform/docs/store.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/node/node.h"

namespace velid::docs {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

// The content hash that set_bytes must return for a value of no bytes, checked at the end of the
// content test.
const char* const kEmptyHash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

rt::Task<std::shared_ptr<node::Node>> loopback_node() {
  // Port 0 lets the system choose a free port, so several nodes can run on one machine at once.
  auto c = config::VelidConfig::builder().relay(config::RelayMode::disabled()).bind_addr("127.0.0.1:0").build();
  auto starting = node::Node::start_with_alpns(std::move(c), {"velid/1"});
  auto n = co_await std::move(starting);
  // Must hold before the result is dereferenced below.
  rt::assert_that(n.has_value(), "a loopback node starts");
  co_return *n;
}

// Lists are made out here: g++ 12 cannot keep a braced list of strings in a
// coroutine's frame.
template <typename... T>
std::vector<std::string> list(const T&... texts) {
  return std::vector<std::string>{std::string(texts)...};
}

std::vector<id::Hash> hashes(const std::vector<std::string>& texts) {
  std::vector<id::Hash> out;
  out.reserve(texts.size());
  // Malformed texts pass through here too; the error the tests expect for them comes from the
  // content read.
  for (const auto& t : texts) out.push_back(id::Hash::parse(t));
  return out;
}

// A writes one value, and B joins by namespace id and peer id, syncs, and reads the value once its
// blob has been fetched.
TEST(DocsTest, AJoiningNodeReadsTheOwnersWrites) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto a = co_await loopback_node();
    auto b = co_await loopback_node();
    const Docs docs_a = a->docs();
    const std::string author = *docs_a.default_author();
    // Asking twice must give the same author, not a new one each time.
    EXPECT_EQ(author, *docs_a.default_author());
    auto doc = co_await docs_a.create();
    CO_ASSERT(doc.has_value());
    CO_ASSERT((co_await doc->set_bytes(author, bytes_of("grants/1"), bytes_of("the value"))).has_value());

    // The join below names A only by its id and relays are off, so B is told the address
    // beforehand.
    CO_ASSERT(b->add_node_addr(a->addr()).has_value());
    auto joined = co_await b->docs().join_and_subscribe_namespace(*doc->namespace_id(), a->id());
    CO_ASSERT(joined.has_value());
    auto synced = co_await joined->first.registry_core().sync_with_timeout(list(a->id()), 30s);
    EXPECT_TRUE(synced.has_value());
    // The entry comes with the sync; its value is fetched from A after it,
    // and the document's events tell when it is complete here.
    std::optional<Bytes> value;
    // Reads first and waits only when the value is pending, since the blob may already be here. A
    // timeout or the end of the events clears waiting, leaves the value unset, and so fails the
    // comparison after the loop.
    for (bool waiting = true; waiting;) {
      auto reading = joined->first.get_exact(author, bytes_of("grants/1"));
      auto got = co_await std::move(reading);
      if (got) {
        if (*got) value = **got;
        break;
      }
      // Pending is the one acceptable error; another kind is recorded as a failure but does not
      // stop the loop.
      EXPECT_NE(got.error().get<velid_transport_core::content::CoreContentPending>(), nullptr) << got.error().display();
      for (bool ready = false; !ready;) {
        // The 30 seconds apply to each event, not to the whole wait.
        auto ev = co_await rt::timeout(30s, joined->second.recv());
        // The outer value is missing on a timeout, the inner one when the receiver has no event to
        // give.
        waiting = ev.has_value() && ev->has_value();
        if (!waiting) break;
        // Other kinds of event are skipped; a finished download leads back to another read.
        ready = std::holds_alternative<platform::docs::ContentReady>(**ev);
      }
    }
    EXPECT_EQ(value, bytes_of("the value"));
    EXPECT_EQ(joined->first.namespace_id()->to_hex(), doc->namespace_id()->to_hex());
    co_await b->shutdown();
    co_await a->shutdown();
  }());
}

// Covers the slot order, repeated hashes, missing blobs, the empty value, either letter case, and
// malformed hashes that fail the call.
TEST(DocsTest, ContentReadsAnswerEachHashOrFailTheWholeCall) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto n = co_await loopback_node();
    const std::string author = *n->docs().default_author();
    auto doc = co_await n->docs().create();
    CO_ASSERT(doc.has_value());
    const std::string h1 = *co_await doc->set_bytes(author, bytes_of("a"), bytes_of("one"));
    const std::string h3 = *co_await doc->set_bytes(author, bytes_of("c"), bytes_of("three"));
    // The hash depends on the value alone, so a second key with the same bytes gives the first
    // hash.
    EXPECT_EQ(*co_await doc->set_bytes(author, bytes_of("a2"), bytes_of("one")), h1) << "equal values, equal hashes";
    // A blob the store means to fetch: partly here at best.
    const std::string partial(64, '7');
    CO_ASSERT(n->blobs()->set_download_status(*platform::blobs::hash_from_hex(partial),
                                              platform::blobs::DownloadStatus::downloading));

    // The element type is spelled out because an empty braced list would fit both overloads and be
    // ambiguous.
    auto reading_none = doc->read_entry_contents_if_complete(std::vector<id::Hash>());
    auto empty_list = co_await std::move(reading_none);
    EXPECT_TRUE(empty_list && empty_list->empty());
    const std::vector<std::string> empty_only(1, kEmptyHash);
    // No empty value has been written yet, so the read has to answer this hash without a stored
    // entry.
    auto only_empty = co_await doc->read_entry_contents_if_complete(hashes(empty_only));
    CO_ASSERT(only_empty && only_empty->size() == 1);
    EXPECT_EQ((*only_empty)[0], Bytes{});
    std::string upper = h3;
    // The cast to unsigned char keeps toupper within the range it is defined for.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The blob that is not here sits second, to show that a gap does not shift later slots; h1
    // comes twice and must be answered twice.
    const std::vector<std::string> mixed = list(h1, partial, upper, h1);
    auto three = co_await doc->read_entry_contents_if_complete(hashes(mixed));
    CO_ASSERT(three.has_value());
    CO_ASSERT(three->size() == 4);
    EXPECT_EQ((*three)[0], bytes_of("one"));
    EXPECT_EQ((*three)[1], std::nullopt);
    EXPECT_EQ((*three)[2], bytes_of("three"));
    EXPECT_EQ((*three)[3], bytes_of("one"));

    // The texts are 63 and 65 characters long, then 64 with a letter outside the hex digits, then
    // 64 with a leading space. The first two break the length rule and the others the digit rule.
    const std::vector<std::string> bad_hashes = list(h1.substr(1), h1 + "0", "g" + h1.substr(1), " " + h1.substr(1));
    for (const std::string& bad : bad_hashes) {
      // A valid hash goes first, so the failure shows that no partial answer is returned.
      const std::vector<std::string> pair = list(h1, bad);
      auto r = co_await doc->read_entry_contents_if_complete(hashes(pair));
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().display(), "content hash must contain exactly 64 ASCII hexadecimal characters");
    }
    auto writing_empty = doc->set_bytes(author, bytes_of("e"), Bytes());
    auto empty_value = co_await std::move(writing_empty);
    EXPECT_EQ(empty_value.value_or(""), kEmptyHash);
    co_await n->shutdown();
  }());
}

// Keys k1, k10 and k2 of one author, plus k1 of another, show how far a delete reaches.
TEST(DocsTest, DeletesTakeAPrefixAndLeaveAMarker) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto n = co_await loopback_node();
    const std::string me = *n->docs().default_author();
    // A second author on the same node, needed to show that a delete touches only the named
    // author's entries.
    const std::string other = n->docs().client().docs->create_author()->id().to_hex();
    auto doc = co_await n->docs().create();
    CO_ASSERT(doc.has_value());
    // Copied before any write, so reading k10 through it shows that both handles see one store.
    const Doc copy = *doc;
    const std::vector<std::string> keys = list("k1", "k10", "k2");
    for (const std::string& k : keys) CO_ASSERT((co_await doc->set_bytes(me, bytes_of(k), bytes_of(k))).has_value());
    CO_ASSERT((co_await doc->set_bytes(other, bytes_of("k1"), bytes_of("theirs"))).has_value());
    EXPECT_EQ((co_await copy.get_exact(me, bytes_of("k10"))).value(), bytes_of("k10")) << "copies share the store";

    // A prefix that matches nothing is a success with a count of zero.
    EXPECT_EQ((co_await doc->del(me, bytes_of("nothing"))).value(), 0U);
    // Two entries go, k1 and k10; the other author's k1 is not counted, and k2 does not begin with
    // the prefix.
    EXPECT_EQ((co_await doc->del(me, bytes_of("k1"))).value(), 2U) << "k1 removes k10 too";
    EXPECT_EQ((co_await doc->get_exact(me, bytes_of("k10"))).value(), std::nullopt);
    EXPECT_EQ((co_await doc->get_exact(me, bytes_of("k1"))).value(), std::nullopt);
    // The same key reads as none through get_exact just above, since only entry_exists counts
    // deletions.
    EXPECT_TRUE((co_await doc->entry_exists(me, bytes_of("k1"))).value()) << "the deletion marker stays";
    EXPECT_EQ((co_await doc->get_exact(other, bytes_of("k1"))).value(), bytes_of("theirs"));
    EXPECT_EQ((co_await doc->get_exact(me, bytes_of("k2"))).value(), bytes_of("k2"));
    // Text that is no author id gives an error, not the none of a key without an entry.
    auto bad_author = co_await doc->get_exact("not an author", bytes_of("k2"));
    EXPECT_FALSE(bad_author.has_value());
    co_await n->shutdown();
  }());
}

// The entry outlives its blob here, so the same key is read in two pending states, first unknown
// to the blob store and then downloading.
TEST(DocsTest, AnEntryWhoseValueIsNotHereIsPending) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto n = co_await loopback_node();
    const std::string me = *n->docs().default_author();
    auto doc = co_await n->docs().create();
    CO_ASSERT(doc.has_value());
    const std::string h = *co_await doc->set_bytes(me, bytes_of("k"), bytes_of("fetched later"));
    // The value leaves the blob store (nothing protects it from collection
    // yet) and is wanted again: a download is under way.
    CO_ASSERT(n->blobs()->collect_garbage().has_value());
    auto unheard = co_await doc->get_exact(me, bytes_of("k"));
    CO_ASSERT(!unheard.has_value());
    // The 13 is the length of "fetched later", kept in the entry; the 0 is what the blob store
    // holds.
    EXPECT_EQ(unheard.error().display(), "content pending: " + h + " (0/13 bytes, queued)")
        << "before its download is queued the value is pending, not a store failure";
    const auto hash = *platform::blobs::hash_from_hex(h);
    // Once the blob store has a record of the blob, the next read reports that status in place of
    // the assumed queued one.
    CO_ASSERT(n->blobs()->set_download_status(hash, platform::blobs::DownloadStatus::downloading).has_value());
    auto got = co_await doc->get_exact(me, bytes_of("k"));
    CO_ASSERT(!got.has_value());
    EXPECT_EQ(got.error().display(), "content pending: " + h + " (0/13 bytes, downloading)");
    co_await n->shutdown();
  }());
}

}  // namespace
}  // namespace velid::docs

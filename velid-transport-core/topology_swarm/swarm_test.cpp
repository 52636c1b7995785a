// The topology swarm over a scripted document: the one-second view cache,
// the records it refuses, locality verification and its reuse, content
// hashes and the last good content of a key.
#include "velid-transport-core/topology_swarm/swarm.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/crypto/blake3.h"
#include "platform/crypto/hex.h"
#include "platform/runtime/runtime.h"
#include "platform/serial/message.h"
#include "velid-transport-core/topology/records/records.h"

namespace velid_transport_core::topology::shared {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using locality::CoreDeclaredLocality;
using locality::CoreVerifiedLocality;

// With c a hex digit this is a well-formed node id: 'a' gives 64 characters that decode to 32
// bytes of 0xaa. position_of dereferences the decoded id unchecked, so tests that build positions
// must keep to hex digits.
std::string node(char c) { return std::string(64, c); }

// The document as the test writes it: per key an author and content, which
// is complete in the blob store or not.
struct Script {
  // hash_text and len change only what list() reports for the entry. fetch() goes by the real
  // content and by complete, so a test can misreport an entry without touching its bytes.
  struct Item {
    std::string author;
    Bytes content;
    bool complete = true;
    std::optional<std::string> hash_text;
    std::optional<std::uint64_t> len;
  };
  std::map<std::string, Item> items;
  int lists = 0;
  int fetches = 0;
  std::vector<std::string> fetched_keys;
};

// The same BLAKE3 digest that fetch() compares against, so an entry without a hash_text override
// leads back to its own content.
std::string hash_hex(const Bytes& content) {
  return platform::crypto::hex_encode(platform::crypto::blake3(platform::crypto::ByteView(content)));
}

// Holds the script by shared pointer, so a test can edit the items between two views and the same
// swarm sees the change on its next rebuild. The counters in the script are how tests observe what
// the swarm asked for.
class ScriptSource final : public TopoSource {
 public:
  explicit ScriptSource(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // The prefix is ignored: the swarm gets every scripted item in key order, including keys that
  // are not topology keys.
  rt::Task<Result<std::vector<CoreDocEntry>>> list(Bytes /*prefix*/) const override {
    ++s_->lists;
    std::vector<CoreDocEntry> out;
    for (const auto& [key, item] : s_->items) {
      out.push_back({.author = item.author,
                     .key = Bytes(key.begin(), key.end()),
                     .content_hash = item.hash_text.value_or(hash_hex(item.content)),
                     .content_len = item.len.value_or(item.content.size()),
                     .timestamp = 1});
    }
    co_return out;
  }
  rt::Task<Result<std::vector<std::optional<Bytes>>>> fetch(std::vector<platform::blobs::Hash> hashes) const override {
    // Counts calls, not hashes; one call may ask for many.
    ++s_->fetches;
    std::vector<std::optional<Bytes>> out;
    for (const auto& h : hashes) {
      std::optional<Bytes> found;
      // The lookup is by content, so two keys with equal bytes would both be noted in
      // fetched_keys. Tests that assert a key was not read rely on its content being unique.
      for (const auto& [key, item] : s_->items) {
        if (item.complete && platform::crypto::blake3(platform::crypto::ByteView(item.content)) == h) {
          found = item.content;
          s_->fetched_keys.push_back(key);
        }
      }
      // Pushed for a miss too, because answers are matched to hashes by index.
      out.push_back(found);
    }
    co_return out;
  }

 private:
  std::shared_ptr<Script> s_;
};

template <typename T>
Bytes encoded(const T& v) {
  return *platform::serial::encode(records::xser(), v);
}

// Signed, because the records carry signed times and the tests date them before and after now.
std::int64_t now_ms() { return static_cast<std::int64_t>(unix_now_ms()); }

// A positive age_ms dates the position into the past. The node id inside the record comes from n,
// independently of the key it is later put under.
Bytes position_of(const std::string& n, std::int64_t age_ms = 0) {
  records::NetworkPosition p;
  p.node_id = *platform::crypto::hex_decode(n);
  p.updated_unix_ms = now_ms() - age_ms;
  return encoded(p);
}

// Each edge distinct, so that its content names its key.
Bytes close_edge() {
  // Static, so the count runs on across all tests of the process: the first edge has 11 samples,
  // the next 12. The hold of 600'000 ms is well over the fixture's 30 s minimum, and a measurement
  // taken now is within its 5 min lifetime.
  static std::int32_t samples = 10;
  records::RttEdge e;
  e.rtt_us = 5'000;
  e.samples = ++samples;
  e.held_since_unix_ms = now_ms() - 600'000;
  e.measured_unix_ms = now_ms();
  return encoded(e);
}

// A positive ahead_ms dates the statement into the future; anything beyond the fixture's 5 s clock
// skew should be refused.
Bytes statement(const std::string& text, std::int64_t ahead_ms = 0) {
  records::LocalityRecord r;
  r.statement = text;
  r.updated_unix_ms = now_ms() + ahead_ms;
  return encoded(r);
}

std::string key(const std::string& n, const std::string& rest) { return "topo/v1/" + n + "/" + rest; }

class SwarmTest : public ::testing::Test {
 protected:
  // Tests measure against these limits: positions count as fresh for 10 min and records may be
  // dated up to 5 s ahead.
  SwarmTest() {
    config_.cluster.separation_quorum = 1;
    config_.cluster.witnesses = 2;
    config_.cluster.min_hold = 30s;
    config_.cluster.position_ttl = 10min;
    config_.cluster.rtt_ttl = 5min;
    config_.position_max_age = 10min;
    config_.clock_skew = 5s;
  }
  // Replaces the whole item, so complete, hash_text and len return to their defaults. A test that
  // sets one of them must do so after put().
  void put(const std::string& author, const std::string& k, Bytes content) {
    script_->items[k] = Script::Item{.author = author, .content = std::move(content)};
  }
  // Each node's fresh position and both directions of a close pair.
  void two_close(char a, char b) {
    put(node(a), key(node(a), "position"), position_of(node(a)));
    put(node(b), key(node(b), "position"), position_of(node(b)));
    put(node(a), key(node(a), "rtt/" + node(b)), close_edge());
    put(node(b), key(node(b), "rtt/" + node(a)), close_edge());
  }
  // Statements "region/zone" accepted until `expiry_` (none: no expiry).
  void with_verifier() {
    // Must run before swarm(), which passes on a copy of config_. The callback holds this, so it
    // reads expiry_ at each call and the fixture has to outlive the swarm.
    config_.locality = locality::CoreLocalitySource{
        .verify = [this](std::string_view, std::string_view text) -> std::optional<CoreVerifiedLocality> {
          // Counted before the refusal check, so refused statements show up in the number as well.
          ++verified_;
          if (text == "refused") return std::nullopt;
          // "eu/1" gives region "eu" and zone "1". Without a slash, as in "us", find returns npos,
          // the whole text becomes the region and the zone stays empty.
          const auto slash = text.find('/');
          CoreDeclaredLocality d{.region = std::string(text.substr(0, slash)), .zone = std::nullopt};
          if (slash != std::string_view::npos) d.zone = std::string(text.substr(slash + 1));
          return CoreVerifiedLocality{.declared = d, .expires_unix_s = expiry_};
        }};
  }
  // Each call builds a new swarm with empty caches over the same script, so a test about caching
  // must keep one swarm and reuse it. The own id is node '0', apart from the lettered peers.
  std::shared_ptr<CoreTopoSwarm> swarm() {
    return std::make_shared<CoreTopoSwarm>(std::make_shared<ScriptSource>(script_), node('0'), cluster::Seed{3},
                                           config_);
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  CoreTopoSwarmConfig config_;
  int verified_ = 0;
  std::optional<std::uint64_t> expiry_;
};

TEST_F(SwarmTest, ViewsWithinOneSecondAreOneView) {
  two_close('a', 'b');
  auto s = swarm();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto first = runtime.block_on(CoreTopoSwarm::view(s));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ((*first)->clusters.size(), 1U);
  EXPECT_EQ((*first)->clusters[0].members, (std::vector<std::string>{node('a'), node('b')}));
  runtime.advance(999ms);
  auto second = runtime.block_on(CoreTopoSwarm::view(s));
  // Pointer equality shows that the cached object itself came back, not an equal rebuild.
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(script_->lists, 1);
  // 999 ms + 2 ms = 1001 ms since the first view, just past the one-second limit. first still owns
  // its view, so the new one cannot land at the same address and pass for it.
  runtime.advance(2ms);
  auto third = runtime.block_on(CoreTopoSwarm::view(s));
  EXPECT_NE(third->get(), first->get());
  EXPECT_EQ(script_->lists, 2);
}

TEST_F(SwarmTest, ForeignOversizedAndStaleRecordsTakeNoPart) {
  with_verifier();
  two_close('a', 'b');
  put(node('b'), key(node('c'), "position"), position_of(node('c')));  // b writing c's position: rejected
  put(node('a'), key(node('a'), "rtt/" + node('d')), close_edge());
  // Only the listed length is raised to 257, one above kMaxRttBytes; the content stays small.
  script_->items[key(node('a'), "rtt/" + node('d'))].len = 257;  // over the edge limit: rejected
  put(node('e'), key(node('e'), "position"),
      position_of(node('e'), std::int64_t{11} * 60'000));            // older than the maximum age
  put(node('e'), key(node('e'), "rtt/" + node('a')), close_edge());  // to a stale node: not read
  put(node('a'), key(node('a'), "rtt/" + node('e')), close_edge());
  put(node('a'), key(node('a'), "locality"), statement("eu", 60'000));    // dated past now + skew: rejected
  put(node('a'), "topo/v1/not-a-node/position", position_of(node('a')));  // not a topology key: not counted
  put(node('0'), key(node('0'), "locality"), statement("us"));            // the own node's: not read

  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto view = runtime.block_on(CoreTopoSwarm::view(swarm()));
  ASSERT_TRUE(view) << view.error().message();
  // The three are b's write under c's key, the 257-byte edge and the statement dated 60 s ahead.
  // The stale position, the malformed key and the own node's locality leave the count alone.
  EXPECT_EQ((*view)->rejected, 3U);
  EXPECT_EQ((*view)->cluster_of.size(), 2U);
  EXPECT_FALSE((*view)->cluster_of.contains(node('c')));
  EXPECT_FALSE((*view)->cluster_of.contains(node('e')));
  for (const std::string& k : script_->fetched_keys) {
    EXPECT_NE(k, key(node('e'), "rtt/" + node('a')));
    EXPECT_NE(k, key(node('0'), "locality"));
  }
  // The statement from the future is dropped before the verifier is asked, and the own node's
  // statement never reaches it.
  EXPECT_EQ(verified_, 0);
}

TEST_F(SwarmTest, APositionFromTheFarPastIsNotFresh) {
  // A writer may date its position anywhere in the 64-bit range; the
  // age of one at the range's start must not wrap into "fresh".
  two_close('a', 'b');
  records::NetworkPosition ancient;
  ancient.node_id = *platform::crypto::hex_decode(node('f'));
  // With now = 1000 the true age is 2^63 + 1000 ms, more than a signed 64-bit value holds;
  // wrapped, it would be negative and so below any maximum age.
  ancient.updated_unix_ms = std::numeric_limits<std::int64_t>::min();
  put(node('f'), key(node('f'), "position"), encoded(ancient));
  put(node('f'), key(node('f'), "rtt/" + node('a')), close_edge());
  put(node('a'), key(node('a'), "rtt/" + node('f')), close_edge());

  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto view = runtime.block_on(CoreTopoSwarm::view(swarm()));
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_FALSE((*view)->cluster_of.contains(node('f')));
  for (const std::string& k : script_->fetched_keys) {
    EXPECT_NE(k, key(node('f'), "rtt/" + node('a')));
    EXPECT_NE(k, key(node('a'), "rtt/" + node('f')));
  }
}

TEST_F(SwarmTest, StatementsAreVerifiedOncePerMinuteWhileUnchanged) {
  with_verifier();
  two_close('a', 'b');
  put(node('a'), key(node('a'), "locality"), statement("eu/1"));
  put(node('b'), key(node('b'), "locality"), statement("refused"));
  auto s = swarm();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  ASSERT_TRUE(runtime.block_on(CoreTopoSwarm::view(s)));
  // One call for each of the two statements at time 0; the checks below count on from here.
  EXPECT_EQ(verified_, 2);
  EXPECT_EQ(s->declared_locality(node('a')), (CoreDeclaredLocality{.region = "eu", .zone = "1"}));
  EXPECT_EQ(s->declared_locality(node('b')), std::nullopt);  // refused
  EXPECT_EQ(s->own_locality(), std::nullopt);                // nothing sets the own declaration

  runtime.advance(59s);
  ASSERT_TRUE(runtime.block_on(CoreTopoSwarm::view(s)));
  EXPECT_EQ(verified_, 2);  // both outcomes reused, the refusal too
  put(node('a'), key(node('a'), "locality"), statement("eu/2"));
  // Now at 60 s, which is exactly kReverifyAfter for b's outcome from time 0. a's outcome is as
  // old, but its changed statement would call for a new check anyway.
  runtime.advance(1s);
  ASSERT_TRUE(runtime.block_on(CoreTopoSwarm::view(s)));
  EXPECT_EQ(verified_, 4);  // a changed statement, and b's a minute old
  EXPECT_EQ(s->declared_locality(node('a'))->zone, "2");

  // The outcome for "eu/2" is only a second old at the next view, so its disappearance comes from
  // the missing record, not from its age.
  script_->items.erase(key(node('a'), "locality"));
  runtime.advance(1s);
  ASSERT_TRUE(runtime.block_on(CoreTopoSwarm::view(s)));
  EXPECT_EQ(s->declared_locality(node('a')), std::nullopt);  // no record, no entry
}

TEST_F(SwarmTest, AnExpiredAcceptanceIsAbsent) {
  with_verifier();
  // One whole second in the past, so the acceptance has lapsed before the first view asks for it.
  expiry_ = unix_now_ms() / 1000 - 1;
  two_close('a', 'b');
  put(node('a'), key(node('a'), "locality"), statement("eu/1"));
  auto s = swarm();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  ASSERT_TRUE(runtime.block_on(CoreTopoSwarm::view(s)));
  EXPECT_EQ(verified_, 1);
  EXPECT_EQ(s->declared_locality(node('a')), std::nullopt);
  // Past the one-second view cache but far short of the 60 s reuse window, so a second call can
  // only come from the expiry.
  runtime.advance(2s);
  ASSERT_TRUE(runtime.block_on(CoreTopoSwarm::view(s)));
  EXPECT_EQ(verified_, 2);  // an expired acceptance is not reused

  // Expires in the current second: the expiry must lie after now, so equality already counts as
  // expired. Adding 3600 s then gives an hour of margin.
  CachedDeclaration lapsed{.verdict = CachedDeclaration::Verdict::AcceptedUntil,
                           .expires_unix_s = unix_now_ms() / 1000,
                           .declared = CoreDeclaredLocality{.region = "eu", .zone = std::nullopt}};
  EXPECT_EQ(current(lapsed), std::nullopt);
  lapsed.expires_unix_s += 3600;
  EXPECT_EQ(current(lapsed)->region, "eu");
}

TEST_F(SwarmTest, ContentHashesMustBeSixtyFourHexCharacters) {
  two_close('a', 'b');
  const std::string k = key(node('a'), "position");
  std::string upper = hash_hex(script_->items[k].content);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  script_->items[k].hash_text = upper;
  auto s = swarm();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  auto good = runtime.block_on(CoreTopoSwarm::view(s));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_TRUE((*good)->cluster_of.contains(node('a')));

  // Leaves 63 characters. The malformed hash fails the whole view instead of adding to rejected.
  script_->items[k].hash_text = upper.substr(1);
  // Lets the cached good view age out; without this the second call would return it and never list
  // the document.
  runtime.advance(1s);
  auto bad = runtime.block_on(CoreTopoSwarm::view(s));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "content hash must contain exactly 64 ASCII hexadecimal characters");
}

TEST_F(SwarmTest, IncompleteContentIsReadAsTheKeysLastGoodContent) {
  two_close('a', 'b');
  const std::string k = key(node('a'), "position");
  auto s = swarm();
  rt::Runtime runtime = rt::Runtime::virtual_time();
  // This first view stores a's position as the key's last good content, which the next one falls
  // back on.
  ASSERT_TRUE(runtime.block_on(CoreTopoSwarm::view(s)));

  script_->items[k].content = position_of(node('a'), 1);  // new content, not here yet
  script_->items[k].complete = false;
  runtime.advance(1s);
  auto kept = runtime.block_on(CoreTopoSwarm::view(s));
  ASSERT_TRUE(kept);
  EXPECT_TRUE((*kept)->cluster_of.contains(node('a')));

  auto item = script_->items[k];
  script_->items.erase(k);  // gone from the document: its cached content goes too
  // The rebuild in between is what prunes the cached content. Once the item is back, still
  // incomplete, nothing is left to read for its key, and a drops out for lack of a position.
  runtime.advance(1s);
  ASSERT_TRUE(runtime.block_on(CoreTopoSwarm::view(s)));
  script_->items[k] = item;
  runtime.advance(1s);
  auto without = runtime.block_on(CoreTopoSwarm::view(s));
  ASSERT_TRUE(without);
  EXPECT_FALSE((*without)->cluster_of.contains(node('a')));
}

}  // namespace
}  // namespace velid_transport_core::topology::shared

// Publication between two framework nodes on loopback: A stages and
// publishes an echo service, B joins A's registry by ticket, reads the lease,
// calls the service and hears A's signed hints; then A withdraws.
#include "velid/rpc/publication.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/blobs/collection.h"
#include "platform/blobs/hash.h"
#include "platform/crypto/blake3.h"
#include "platform/docs/sync/engine.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/registry/hints.h"
#include "velid-transport-core/registry/keys.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid/rpc/client/client.h"
#include "velid/rpc/registry_writers.h"
#include "velid/rpc/server/server.h"
#include "velid/rpc/testing/logs.h"
#include "velid/rpc/testing/nodes.h"

namespace velid::rpc::publication {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace registry = velid_transport_core::registry;
namespace fs = std::filesystem;
using publish::Bytes;

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Returns what the shell command wrote to standard output. The exit status is dropped, so callers
// judge by the text alone. A pipe that can't be opened gives an empty string, and standard error
// is caught only when the command itself redirects it.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// Packs each three bytes into 24 bits and emits four 6-bit digits, with '=' in place of a digit
// that has no input byte behind it. The single byte 0x4D gives n = 0x4D0000, so the digits are 19
// and 16 and the result is "TQ==".
std::string base64(const Bytes& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (i + 1 < in.size() ? std::uint32_t{in[i + 1]} << 8 : 0) |
                            (i + 2 < in.size() ? std::uint32_t{in[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Reads two digits per byte, so "4a0b" gives 0x4A, 0x0B. A single digit left over at the end is
// ignored, and std::stoi throws when a pair doesn't start with a number.
Bytes unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A text scan and not a JSON parser: it takes the first "name": in the text, at any depth, and
// expects no space after the colon. From {"type":2,"signer":"ab"} it gives 2 for type and ab for
// signer. Escaped quotes inside a value aren't handled, and a missing field gives an empty string.
std::string field_text(const std::string& json, std::string_view name) {
  const std::string tag = "\"" + std::string(name) + "\":";
  const auto at = json.find(tag);
  if (at == std::string::npos) return {};
  std::size_t start = at + tag.size();
  if (json[start] == '"') {
    const auto end = json.find('"', start + 1);
    return json.substr(start + 1, end - start - 1);
  }
  // A value without quotes runs up to the next comma or closing brace, which fits numbers but not
  // nested objects or arrays.
  const auto end = json.find_first_of(",}", start);
  return json.substr(start, end - start);
}

// Checks a hint's signature with openssl against the signer's Ed25519 key.
bool openssl_verifies(const std::string& hint, const std::string& signer_hex, const fs::path& dir) {
  // The signed message is rebuilt from the hint's own characters. The event is cut out as it
  // stands, since parsing and printing it again could change bytes and break the signature. A hint
  // {"event":E,"lease_seq":7,...} gives the label, a zero byte and then [E,7].
  const std::string head = "{\"event\":";
  const auto seq_at = hint.find(",\"lease_seq\":");
  if (hint.rfind(head, 0) != 0 || seq_at == std::string::npos) return false;
  const std::string event = hint.substr(head.size(), seq_at - head.size());
  std::string payload(registry::kHintSignatureLabel);
  // The zero byte is part of the signed message. It is pushed on its own because appending a "\0"
  // literal would add nothing.
  payload.push_back('\0');
  payload += "[" + event + "," + field_text(hint, "lease_seq") + "]";
  Bytes der = unhex("302a300506032b6570032100");
  Bytes key = unhex(signer_hex);
  // The raw key goes behind the fixed leading bytes, because openssl is given a PEM public key and
  // not bare key bytes.
  der.insert(der.end(), key.begin(), key.end());
  {
    // The stream lives in its own scope, so the file is flushed and closed before openssl opens
    // it.
    std::ofstream pem(dir / "pub.pem");
    pem << "-----BEGIN PUBLIC KEY-----\n" << base64(der) << "\n-----END PUBLIC KEY-----\n";
  }
  write_file(dir / "msg.bin", bytes_of(payload));
  write_file(dir / "sig.bin", unhex(field_text(hint, "signature")));
  // With -rawin openssl gets the message itself and not a digest made beforehand. Standard error
  // is merged in so that the verdict is found whichever stream carries it.
  const std::string out = run("openssl pkeyutl -verify -pubin -inkey " + (dir / "pub.pem").string() + " -rawin -in " +
                              (dir / "msg.bin").string() + " -sigfile " + (dir / "sig.bin").string() + " 2>&1");
  // The verdict must come from the printed text, as run() drops the exit status. If openssl can't
  // be started, the phrase is missing and the check counts as failed.
  return out.find("Signature Verified Successfully") != std::string::npos;
}

// The next hint received on the topic, as text.
rt::Task<std::optional<std::string>> next_hint(rt::broadcast::Receiver<platform::gossip::Event>& events) {
  // Other gossip events, such as a neighbour coming up, are passed over. The ten seconds apply to
  // each wait and start again after such an event, so they don't bound the whole call.
  for (;;) {
    auto ev = co_await rt::timeout(10s, events.recv());
    // The outer check covers the timeout, the inner one a receive that failed. Both end the wait
    // with no hint.
    if (!ev || !*ev) co_return std::nullopt;
    if (const auto* got = std::get_if<platform::gossip::Received>(&**ev)) {
      co_return std::string(got->content.begin(), got->content.end());
    }
  }
}

// Lists the entries whose key starts with the prefix and whose content isn't empty. The withdrawal
// checks rest on that filter: a key left with zero-length content counts as gone. A failed query
// gives an empty list too.
rt::Task<std::vector<velid_transport_core::CoreDocEntry>> entries_under(const docs::Doc& doc, std::string prefix) {
  auto got = co_await doc.query_key_prefix(bytes_of(prefix));
  std::vector<velid_transport_core::CoreDocEntry> live;
  if (got) {
    for (auto& e : *got) {
      if (e.content_len > 0) live.push_back(std::move(e));
    }
  }
  co_return live;
}

// Gives no value when the read fails or when the content isn't completely held here yet. An entry
// and its content can arrive at different times, so a caller on a joining node has to retry.
rt::Task<std::optional<std::string>> content_of(const docs::Doc& doc, const velid_transport_core::CoreDocEntry& e) {
  std::vector<velid_transport_core::CoreDocEntry> one(1, e);
  auto c = co_await doc.read_entry_contents_if_complete(one);
  if (!c || c->empty() || !c->front()) co_return std::nullopt;
  co_return std::string(c->front()->begin(), c->front()->end());
}

// Works out the contract's hash independently of the code under test. It goes from the collection
// tag to the index blob, from there to the contract.bin entry and its bytes, and has the b3sum
// tool hash a copy on disk. The first collection holding a contract.bin decides, so the store
// should hold just one. An empty result stands for a failure at some step.
std::string contract_bin_b3sum(platform::blobs::Store& store, const fs::path& dir) {
  auto tags = store.list_tags();
  if (!tags) return {};
  for (const auto& t : *tags) {
    // Tags that don't name a collection are skipped, since their blobs can't be expected to decode
    // as an index.
    if (t.name.rfind(platform::blobs::kCollectionTagPrefix, 0) != 0) continue;
    std::vector<platform::blobs::Hash> want(1, t.hash);
    auto index = store.get_complete(want);
    if (!index || !index->front()) return {};
    auto entries = platform::blobs::decode_collection(*index->front());
    if (!entries) return {};
    for (const auto& e : *entries) {
      if (e.name != "contract.bin") continue;
      std::vector<platform::blobs::Hash> file(1, e.hash);
      auto bytes = store.get_complete(file);
      if (!bytes || !bytes->front()) return {};
      write_file(dir / "contract.bin", *bytes->front());
      // A 32-byte hash prints as 64 hex digits; cutting there drops the newline that would spoil
      // the comparison.
      return run("b3sum --no-names " + (dir / "contract.bin").string()).substr(0, 64);
    }
  }
  return {};
}

using testing::Logs;

// Gives the seed as lower-case hex, two digits per byte with the high half first, the form in
// which the log lines are searched for it.
std::string hex_of(const platform::crypto::Ed25519Seed& seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : seed) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Runs the whole life of a publication and then searches the captured log for node A's secret key.
// The key's text is declared outside the coroutine because the log is read only after the runtime
// has finished.
TEST(PublicationTest, TwoNodesPublishFindCallHearAndWithdraw) {
  Logs logs;
  std::string secret_hex;
  // The process id in the name keeps test processes that run at the same time from sharing key,
  // message and signature files.
  const fs::path dir = fs::temp_directory_path() / ("velid-publication-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  rt::Runtime::multi_thread(2).block_on([](fs::path dir, std::string& secret_hex) -> rt::Task<void> {
    auto a = co_await testing::loopback_node();
    auto b = co_await testing::loopback_node();
    secret_hex = hex_of(a->core().export_secret_key());
    auto echo = std::make_shared<testing::EchoService>("acme.Echo", 1);
    server::Server s(a);
    s.register_arc(echo);
    // Serving begins before the publication, so a node that finds the lease can already call the
    // service.
    server::ServerHandle served = std::move(s).serve();

    auto identity = std::make_shared<baseline::NodeIdentityHandle>(baseline::NodeIdentity{.node_id = a->id()});
    std::vector<surface::Publishable> pubs(1, surface::Publishable{surface::StaticService{echo, false}});
    // The ttl given here returns below as the 180'000 ms between a lease's update and its expiry.
    auto timing = LeaseTiming::from_settings(60s, 180s).value();
    auto started =
        co_await ServerPublication::start(a, pubs, std::nullopt, ManifestPublication::BestEffort, 60, timing, identity);
    CO_ASSERT(started.has_value());
    std::shared_ptr<ServerPublication> pub = *started;
    // The first half also guards the front() call that follows, the second half the dereference of
    // the registry.
    CO_ASSERT(pub->outcome().published.size() == 1U && pub->outcome().registry.has_value());
    const std::string contract_id = pub->outcome().published.front().contract_id;
    const docs::Doc doc = *pub->outcome().registry;
    // The HTTP exposure takes over the same registry, publisher and node.
    const ExposeLeasePlan plan = pub->expose_lease_plan(a, "tavric/signaling/1");
    CO_ASSERT(plan.registry.has_value());
    EXPECT_EQ(plan.registry->id(), doc.id());
    EXPECT_EQ(plan.alpn, "tavric/signaling/1");
    // No reference was passed to start, so the plan has none, although it does carry the registry
    // document that start opened.
    EXPECT_FALSE(plan.reference.has_value());
    EXPECT_EQ(plan.node, a);
    // Pointer equality: the exposure must get the very same lease publisher, not a second one
    // beside it.
    EXPECT_EQ(plan.leases, pub->leases());

    // The blob store holds the tagged collection; its contract.bin hashes to the contract id.
    EXPECT_EQ(contract_bin_b3sum(*a->blobs(), dir), contract_id);

    // Contract, manifest and version entries, and one lease under this node's endpoint.
    auto contract = co_await entries_under(doc, registry::contract_key(contract_id));
    auto manifest = co_await entries_under(doc, registry::manifest_key(contract_id));
    auto version = co_await entries_under(doc, registry::version_key("acme.Echo", 1));
    CO_ASSERT(contract.size() == 1U && manifest.size() == 1U && version.size() == 1U);
    // The version entry holds the contract id as plain text, which is how a service name and
    // version lead to a contract.
    EXPECT_EQ(co_await content_of(doc, version.front()), std::optional<std::string>(contract_id));
    const std::string artifact = (co_await content_of(doc, contract.front())).value_or("");
    // stage_collection leaves these three fields unset and they are written as null. The search is
    // for one run of text, so it also fixes the order of the fields.
    EXPECT_NE(artifact.find("\"provider_endpoint_id\":null,\"relay_url\":null,\"ticket\":null"), std::string::npos);
    EXPECT_NE(artifact.find("\"collection_format\":\"index\""), std::string::npos);
    for (const auto& e : {contract.front(), manifest.front(), version.front()}) EXPECT_EQ(e.author, a->id());
    auto leases = co_await entries_under(doc, registry::lease_prefix("acme.Echo", contract_id));
    CO_ASSERT(leases.size() == 1U);
    // The whole key is compared, so a lease written under another endpoint or contract id fails
    // here even though the prefix query found it.
    EXPECT_EQ(std::string(leases.front().key.begin(), leases.front().key.end()),
              registry::lease_key("acme.Echo", contract_id, a->id()));
    auto lease = registry::read_lease((co_await content_of(doc, leases.front())).value_or(""));
    CO_ASSERT(lease.has_value());
    EXPECT_EQ(lease->velid_version, "0.3.2532");
    // The expiry must be counted from the lease's own update time. Comparing the two fields keeps
    // the check independent of the clock at the time of the test.
    EXPECT_EQ(lease->lease_expires_epoch_ms, lease->updated_at_epoch_ms + 180'000);

    // B joins by ticket, reads the lease and calls the service.
    CO_ASSERT(b->core().add_node_addr_info(a->core().node_addr_info()).has_value());
    // A read ticket is enough here, because B only looks up the lease and never writes to the
    // document.
    auto ticket =
        a->core().docs_client().engine->share(doc.registry_core().doc(), platform::docs::CapabilityKind::read);
    CO_ASSERT(ticket.has_value());
    auto ref = registry_writers::RegistryRef::parse(ticket->to_string());
    CO_ASSERT(ref.has_value());
    auto joined = co_await registry_writers::RegistryWriters::open(*b, &*ref);
    CO_ASSERT(joined.has_value());
    // Up to 200 rounds with 50 ms pauses give the sync about ten seconds. The loop ends on
    // readable content and not on the entry's arrival, since the entry can be there first.
    std::optional<std::string> seen;
    for (int i = 0; i < 200 && !seen; ++i) {
      auto found = co_await entries_under(*joined, registry::lease_prefix("acme.Echo", contract_id));
      if (!found.empty()) seen = co_await content_of(*joined, found.front());
      if (!seen) co_await rt::sleep(50ms);
    }
    CO_ASSERT(seen.has_value());
    auto b_lease = registry::read_lease(*seen);
    CO_ASSERT(b_lease.has_value());
    EXPECT_EQ(b_lease->endpoint_id, a->id());
    // The endpoint comes from the lease B has read, so the call shows that the lease alone tells a
    // client whom to connect to.
    auto conn = co_await b->core().net_client().connect_with_answer_calls(b_lease->endpoint_id, "velid/1", false);
    CO_ASSERT(conn.has_value());
    client::RpcConnection rpc(*conn);
    velid_transport_core::envelope::StreamHeader h{.service = "acme.Echo", .method = "echo", .version = 1};
    rpc.start_obs(h);
    auto reply = co_await rpc.unary_once(h, bytes_of("hello"), std::chrono::nanoseconds(10s), nullptr, 1);
    EXPECT_TRUE(reply.has_value() && *reply == bytes_of("hello"));

    // B on the document's hint topic: a type-2 hint per written lease, a type-3 at withdrawal, each signed by A.
    const auto topic_id = registry::registry_hint_topic(doc.registry_core().doc_id());
    auto a_id = platform::p2p::EndpointId::parse(a->id()).value();
    auto topic = co_await b->gossip()->subscribe_unjoined(topic_id, std::vector<platform::p2p::EndpointId>(1, a_id));
    CO_ASSERT(topic.has_value());
    // The receiver is taken before the lease is rewritten below; a hint sent before it exists
    // would not be seen by next_hint.
    auto events = topic->subscribe();
    bool up = false;
    // Gossip travels only between connected neighbours. Without this wait the rewrite could send
    // its hint before B is linked to A, and next_hint would run into its timeout.
    for (int i = 0; i < 200 && !up; ++i) {
      up = !topic->neighbours().empty();
      if (!up) co_await rt::sleep(50ms);
    }
    CO_ASSERT(up);
    {
      // The lock on the lease state is held for the rewrite and given up at the end of this scope,
      // before the withdrawal below.
      auto st = co_await pub->leases()->state()->lock();
      // The first leases were written before B subscribed, so a fresh write is needed for B to
      // hear a type-2 hint.
      CO_ASSERT((co_await st->rewrite()).has_value());
    }
    auto written = co_await next_hint(events);
    CO_ASSERT(written.has_value());
    EXPECT_EQ(field_text(*written, "type"), "2");
    EXPECT_EQ(field_text(*written, "signer"), a->id());
    EXPECT_TRUE(openssl_verifies(*written, a->id(), dir)) << *written;

    co_await pub->withdraw();
    // next_hint returns whatever hint comes next, so this also checks that no further type-2 hint
    // comes between the rewrite and the withdrawal.
    auto withdrawn = co_await next_hint(events);
    CO_ASSERT(withdrawn.has_value());
    EXPECT_EQ(field_text(*withdrawn, "type"), "3");
    EXPECT_TRUE(openssl_verifies(*withdrawn, a->id(), dir)) << *withdrawn;
    // Node A's own copy of the document is read, so no sync delay can blur the three checks.
    EXPECT_TRUE((co_await entries_under(doc, "services/")).empty());
    EXPECT_TRUE((co_await entries_under(doc, "contracts/")).empty());
    EXPECT_TRUE((co_await entries_under(doc, "manifests/")).empty());
    co_await pub->withdraw();  // a second withdrawal does nothing

    served.abort();
    co_await b->shutdown();
    co_await a->shutdown();
  }(dir, secret_hex));
  fs::remove_all(dir);
  // Read after both nodes have shut down, so lines logged during the shutdown are searched as
  // well. The check for an empty list matters: with nothing captured, the search for the key would
  // pass without proving anything.
  const auto lines = logs.log->lines();
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find(secret_hex), std::string::npos) << "a key in a log line";
}

// The collection has its contract but no manifest. stage_collection has to notice this before it
// hands anything to the store, which is why both the tags and the blob itself are checked.
TEST(PublicationTest, ACollectionWithoutManifestStoresNothing) {
  rt::Runtime::current_thread().block_on([]() -> rt::Task<void> {
    std::shared_ptr<platform::blobs::Store> blobs(platform::blobs::Store::open({}).value());
    std::vector<publish::File> files{{"contract.bin", bytes_of("c")}, {"types/x.bin", bytes_of("t")}};
    auto r = co_await publish::stage_collection(files, blobs, std::string(64, 'a'), "S", 1, 0);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().display(), "invalid argument: collection missing manifest.json");
    EXPECT_TRUE(blobs->list_tags().value().empty());
    // A blob can be stored without a tag, so an empty tag list alone wouldn't show that
    // contract.bin was never written. Its BLAKE3 hash is looked up directly.
    std::vector<platform::blobs::Hash> stored(1, platform::crypto::blake3(bytes_of("c")));
    EXPECT_FALSE(blobs->get_complete(stored).value().front().has_value());
  }());
}

// The same service without a contract goes through both modes. Strict turns the gap into an error
// that names the service and the reason; best effort starts anyway and reports the same reason in
// its failures.
TEST(PublicationTest, StrictModeRefusesAServiceWithoutContract) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto a = co_await testing::loopback_node();
    auto hand = std::make_shared<testing::EchoService>("X", 1, false);
    std::vector<surface::Publishable> pubs(1, surface::Publishable{surface::StaticService{hand, false}});
    auto r = co_await ServerPublication::start(a, pubs, std::nullopt, ManifestPublication::Strict, 60,
                                               LeaseTiming::from_settings(std::nullopt, std::nullopt).value(), nullptr);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().display(),
              "invalid argument: ManifestPublication::Strict: published 0 of 1 services' manifests (X v1: no "
              "contract to publish (hand-written dispatcher))");
    // This has to be checked before the best-effort start. It shows that strict mode gives up
    // before a registry document has been created, not after.
    auto listed = a->docs().client().docs->list_namespaces();
    EXPECT_TRUE(listed && listed->empty()) << "nothing was written to any registry";

    // Best effort serves anyway; nothing is published.
    auto ok =
        co_await ServerPublication::start(a, pubs, std::nullopt, ManifestPublication::BestEffort, 60,
                                          LeaseTiming::from_settings(std::nullopt, std::nullopt).value(), nullptr);
    CO_ASSERT(ok.has_value());
    // A start that succeeds is no proof of publication: in best-effort mode callers must look at
    // published and failures.
    EXPECT_TRUE((*ok)->outcome().published.empty());
    EXPECT_EQ((*ok)->outcome().failures,
              std::vector<std::string>(1, "X v1: no contract to publish (hand-written dispatcher)"));
    EXPECT_FALSE((*ok)->expose_lease_plan(a, "h").registry.has_value()) << "a skipped publication hands no registry";
    co_await a->shutdown();
  }());
}

// Walks through the forms a registry setting can take: an unknown namespace id, none at all, the
// id of a held document, a read ticket, plain garbage, and an id with white space around it.
TEST(PublicationTest, RegistryReferences) {
  rt::Runtime::multi_thread(2).block_on([]() -> rt::Task<void> {
    auto a = co_await testing::loopback_node();
    // Sixty-four hex digits form a valid id, so parsing passes and the failure comes from the
    // lookup on this node. The message shows only the first eight characters.
    const std::string absent(64, 'a');
    auto missing = co_await surface::publication_registry(*a, absent);
    CO_ASSERT(!missing.has_value());
    EXPECT_EQ(missing.error().display(),
              "invalid argument: [connect] registry: namespace aaaaaaaa\u2026 is not on this node; give a ticket");

    auto own = co_await surface::publication_registry(*a, std::nullopt);
    CO_ASSERT(own.has_value());
    auto other = co_await surface::publication_registry(*a, std::nullopt);
    CO_ASSERT(other.has_value());
    EXPECT_NE(own->id(), other->id()) << "each call without a reference makes a new document";
    // The id of a document already on this node opens that document again instead of making a new
    // one.
    auto held = co_await surface::publication_registry(*a, own->id().to_hex());
    CO_ASSERT(held.has_value());
    EXPECT_EQ(held->id(), own->id());

    // A read ticket is refused.
    auto ticket =
        a->core().docs_client().engine->share(own->registry_core().doc(), platform::docs::CapabilityKind::read);
    CO_ASSERT(ticket.has_value());
    // A second node is needed, since A created the document and can write to it. B knows it only
    // through the ticket and so has no more than the ticket's read right.
    auto b = co_await testing::loopback_node();
    CO_ASSERT(b->core().add_node_addr_info(a->core().node_addr_info()).has_value());
    auto read = co_await surface::publication_registry(*b, ticket->to_string());
    CO_ASSERT(!read.has_value());
    EXPECT_EQ(read.error().display(),
              "invalid argument: [connect] registry is a read ticket; a server needs a write ticket to publish its "
              "endpoint leases there");
    // This fails in the parser, before a node is involved, unlike the well-formed but unknown id
    // above.
    auto garbled = registry_writers::RegistryRef::parse("not a ticket");
    CO_ASSERT(!garbled.has_value());
    EXPECT_EQ(garbled.error().display(),
              "invalid argument: [connect] registry: expected a docs ticket or a 64-character hex namespace id");
    // The setting's surrounding white space is not part of it: the namespace id still opens its document.
    auto spaced = registry_writers::RegistryRef::parse(" " + own->id().to_hex() + "\n");
    CO_ASSERT(spaced.has_value());
    EXPECT_FALSE(spaced->is_ticket());
    // The same kind of input once more through the full lookup, to show that the trimmed id is
    // also what gets opened.
    auto spaced_held = co_await surface::publication_registry(*a, "  " + own->id().to_hex() + " ");
    CO_ASSERT(spaced_held.has_value());
    EXPECT_EQ(spaced_held->id(), own->id());
    co_await b->shutdown();
    co_await a->shutdown();
  }());
}

}  // namespace
}  // namespace velid::rpc::publication

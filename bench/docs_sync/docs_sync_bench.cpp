// Document sync beside the plainest transfer of the same entries, two
// endpoints on loopback in one process, both stores in memory:
//   converge   an empty replica syncs with one holding N entries (3 authors),
//              dial to the end of the session (sync_with, the engine's dialling side)
//   stream     the same N signed entries sent over one bare p2p stream, each
//              length-prefixed in its wire form (read with signed_entry on the
//              holder's side, as sync does), and inserted one by one with
//              insert_remote on the other; dial to the last insert
//   check      two replicas holding the same entries sync; nothing crosses
// Goals: converge ≤ 1.5× stream at 10,000 entries; check of 100,000 equal
// entries ≤ 0.1× streaming those 100,000. Each side alternates within a
// round; each figure is the median over the rounds. From a release build:
//   build/release/bench/docs_sync_bench [rounds]      (default 5)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/docs/entry.h"
#include "platform/docs/store.h"
#include "platform/docs/sync/handler.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace {

namespace docs = platform::docs;
namespace p2p = platform::p2p;
namespace rt = platform::runtime;
using platform::crypto::Bytes;
using rt::Task;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStreamAlpn = "tavric/bench/entry-stream";
constexpr std::size_t kChunk = std::size_t{64} << 10;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "docs_sync_bench: %s\n", what.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal set-up failure, nothing to unwind
}

template <typename T, typename E>
T must(std::expected<T, E> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::vector<docs::Entry> all(docs::Doc& doc) {
  return must(doc.query_prefix({}, {.limit = std::nullopt, .include_empty = true}), "query");
}

// The holder's side of the bare transfer: on a stream's first byte, every
// entry of the document in its wire form, each behind a 4-byte length.
class EntryStreamer : public p2p::ProtocolHandler {
 public:
  explicit EntryStreamer(docs::Doc doc) : doc_(std::move(doc)) {}
  Task<void> accept(p2p::Connection conn) override {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    if (auto asked = co_await bi->recv.read_chunk(1); !asked || !*asked) co_return;
    Bytes out;
    out.reserve(kChunk + 1024);
    for (const docs::Entry& e : all(doc_)) {
      auto signed_entry = must(doc_.signed_entry(e.author, e.key), "signed entry");
      if (!signed_entry) continue;
      const Bytes wire = docs::encode_signed_entry(*signed_entry);
      const auto n = static_cast<std::uint32_t>(wire.size());
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
      out.insert(out.end(), wire.begin(), wire.end());
      if (out.size() >= kChunk) {
        if (!co_await bi->send.write_all(out)) co_return;
        out.clear();
      }
    }
    if (!out.empty() && !co_await bi->send.write_all(out)) co_return;
    (void)bi->send.finish();
    // Held open until the receiver has read everything and finished its half.
    while (true) {
      auto more = co_await bi->recv.read_chunk(kChunk);
      if (!more || !*more) break;
    }
  }

 private:
  docs::Doc doc_;
};

struct Holder {
  std::unique_ptr<docs::Store> store;
  std::optional<docs::Doc> doc;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<p2p::Router> router;
  std::optional<rt::JoinHandle<void>> serving;
};

std::shared_ptr<p2p::Endpoint> bind_endpoint(std::vector<std::string> alpns) {
  p2p::Builder b;
  b.secret_key(p2p::SecretKey::generate().value()).alpns(std::move(alpns)).bind_addr_v4("127.0.0.1:0");
  return must(b.bind(), "bind");
}

// Inside the runtime: `count` entries by 3 authors, served for sync and the bare stream.
void open_holder(Holder& h, std::size_t count) {
  h.store = must(docs::Store::open({}), "store");
  h.doc.emplace(must(h.store->create_namespace(), "namespace"));
  for (std::size_t a = 0; a < 3; ++a) {
    const docs::Author author = must(h.store->create_author(), "author");
    std::vector<docs::KeyValue> items;
    for (std::size_t i = a; i < count; i += 3) {
      const std::string key = "k" + std::to_string(1'000'000 + i);
      const std::string value = "value " + std::to_string(i) + " of author " + std::to_string(a);
      items.push_back({Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())});
      if (items.size() == 5000) {
        must(h.doc->set_durable_batch(author.id(), items), "write");
        items.clear();
      }
    }
    if (!items.empty()) must(h.doc->set_durable_batch(author.id(), items), "write");
  }
  auto alpns = docs::sync::sync_alpns();
  alpns.emplace_back(kStreamAlpn);
  h.endpoint = bind_endpoint(alpns);
  auto handler = std::make_shared<docs::sync::SyncHandler>(*h.store, docs::sync::SyncOptions{});
  h.router = std::make_unique<p2p::Router>(h.endpoint);
  for (const std::string& alpn : docs::sync::sync_alpns()) h.router->accept(alpn, handler);
  h.router->accept(std::string(kStreamAlpn), std::make_shared<EntryStreamer>(*h.doc));
  h.serving = rt::spawn(h.router->run());
}

Task<void> close_holder(Holder& h) {
  co_await h.router->shutdown();
  (void)co_await std::move(*h.serving);
}

// A replica of the holder's namespace, in memory; `copy` fills it with the
// holder's entries first (through insert_remote, outside any timing).
struct Joiner {
  std::unique_ptr<docs::Store> store;
  std::optional<docs::Doc> doc;
  std::shared_ptr<p2p::Endpoint> endpoint;
};

Joiner open_joiner(Holder& h, bool copy) {
  Joiner j;
  j.store = must(docs::Store::open({}), "store");
  j.doc.emplace(
      must(j.store->import_namespace(must(h.doc->share_capability(docs::CapabilityKind::read), "share")), "import"));
  if (copy) {
    docs::PeerId from;
    from.bytes.fill(7);
    for (const docs::Entry& e : all(*h.doc)) {
      auto s = must(h.doc->signed_entry(e.author, e.key), "signed entry");
      if (s) must(j.doc->insert_remote(from, docs::encode_signed_entry(*s)), "copy");
    }
  }
  j.endpoint = bind_endpoint({});
  must(j.endpoint->add_address(h.endpoint->id(), h.endpoint->bound_sockets().front()), "address");
  return j;
}

Task<double> timed_sync(Holder& h, Joiner& j, std::uint64_t want_received) {
  const docs::sync::SyncOptions options;
  const auto t0 = Clock::now();
  auto stats = co_await docs::sync::sync_with(*j.endpoint, *j.doc, h.endpoint->id(), options);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!stats) die("sync: " + stats.error().message);
  if (stats->entries_received != want_received || stats->entries_sent != 0)
    die("sync moved " + std::to_string(stats->entries_received) + " in, " + std::to_string(stats->entries_sent) +
        " out; expected " + std::to_string(want_received) + " in");
  co_await j.endpoint->close();
  co_return s;
}

Task<double> timed_stream(Holder& h, Joiner& j, std::size_t want) {
  const auto t0 = Clock::now();
  auto conn = co_await j.endpoint->connect(h.endpoint->id(), std::string(kStreamAlpn));
  if (!conn) die("connect: " + conn.error().message);
  auto bi = co_await conn->open_bi();
  if (!bi) die("open: " + bi.error().message);
  const std::uint8_t ask = 1;
  if (!co_await bi->send.write_all(std::span(&ask, 1))) die("ask");
  docs::PeerId from = docs::sync::peer_id_of(h.endpoint->id());
  std::string buf;
  std::size_t at = 0, inserted = 0;
  while (true) {
    auto chunk = co_await bi->recv.read_chunk(kChunk);
    if (!chunk) die("read: " + chunk.error().message);
    if (!*chunk) break;
    buf.erase(0, at);
    at = 0;
    buf += **chunk;
    while (buf.size() - at >= 4) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data() + at);
      const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
      if (buf.size() - at - 4 < n) break;
      auto outcome = j.doc->insert_remote(from, std::span(p + 4, n));
      if (!outcome) die("insert: " + outcome.error().message);
      ++inserted;
      at += 4 + n;
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)bi->send.finish();
  if (inserted != want) die("streamed " + std::to_string(inserted) + " of " + std::to_string(want));
  (void)conn->close(0, "done");
  co_await j.endpoint->close();
  co_return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Task<int> run(int rounds) {
  Holder small, large;
  open_holder(small, 10'000);
  open_holder(large, 100'000);
  const std::size_t n_small = all(*small.doc).size(), n_large = all(*large.doc).size();
  std::vector<double> converge, stream, check, stream_large;
  for (int r = 0; r < rounds; ++r) {
    {
      Joiner j = open_joiner(small, false);
      converge.push_back(co_await timed_sync(small, j, n_small));
    }
    {
      Joiner j = open_joiner(small, false);
      stream.push_back(co_await timed_stream(small, j, n_small));
    }
    {
      Joiner j = open_joiner(large, true);
      check.push_back(co_await timed_sync(large, j, 0));
    }
    {
      Joiner j = open_joiner(large, false);
      stream_large.push_back(co_await timed_stream(large, j, n_large));
    }
    std::fprintf(stderr, "round %d: converge %.1f ms, stream %.1f ms, check %.1f ms, stream 100k %.1f ms\n", r + 1,
                 converge.back() * 1e3, stream.back() * 1e3, check.back() * 1e3, stream_large.back() * 1e3);
  }
  co_await close_holder(small);
  co_await close_holder(large);
  const double c = median(converge), s = median(stream), k = median(check), sl = median(stream_large);
  std::printf("%-44s %10.1f ms\n", "converge 10,000 entries from empty (sync)", c * 1e3);
  std::printf("%-44s %10.1f ms\n", "stream 10,000 signed entries + insert_remote", s * 1e3);
  std::printf("%-44s %10.2f x   goal <= 1.5  %s\n", "  converge / stream", c / s, c / s <= 1.5 ? "met" : "missed");
  std::printf("%-44s %10.1f ms\n", "check two equal 100,000-entry replicas", k * 1e3);
  std::printf("%-44s %10.1f ms\n", "stream 100,000 signed entries + insert_remote", sl * 1e3);
  std::printf("%-44s %10.3f x   goal <= 0.1  %s\n", "  check / stream (100,000)", k / sl,
              k / sl <= 0.1 ? "met" : "missed");
  std::printf("%-44s %10.3f x\n", "  check / stream (10,000)", k / s);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc == 2 ? std::atoi(argv[1]) : 5;
  if (argc > 2 || rounds <= 0) {
    std::fprintf(stderr, "usage: docs_sync_bench [rounds]\n");
    return 2;
  }
  rt::Runtime runtime = rt::Runtime::multi_thread(4);
  return runtime.block_on(run(rounds));
}

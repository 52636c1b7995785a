// Side by side in one run:
//   type hash    canonical bytes + BLAKE3 of a 64-field message type, against
//                BLAKE3 over the same bytes alone (goal <= 2x);
//   zstd fetch   a blob fetched over the zstd lane by the transport's
//                zstd-only downloader from a MeteredZstdBlobs provider
//                (metered both ends), against a bare Downloader and Provider
//                with the same transform (goal: metered >= 0.95x bare).
// Both stores are in memory; the two fetch sides alternate.
//   velid_contract_bench [MiB] [rounds]     default 1024 MiB, 3 rounds
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/blobs/store.h"
#include "platform/blobs/transfer/downloader.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/crypto/blake3.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/runtime.h"
#include "velid-transport-core/blob_meter/blob_meter.h"
#include "velid-transport-core/blob_meter/blob_transport.h"
#include "velid-transport-core/contract/canonical.h"

namespace {

namespace rt = platform::runtime;
namespace p2p = platform::p2p;
namespace bt = platform::blobs::transfer;
namespace contract = velid_transport_core::contract;
namespace meter = velid_transport_core::blob_meter;
using Clock = std::chrono::steady_clock;

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty, and an
// even count gives the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Adds the fields from field_63 down to field_0; odd numbers become var_uint64 and even ones
// string, 32 of each.
contract::TypeDef wide_type() {
  contract::TypeDef t{.package = "bench.payloads", .name = "Wide"};
  for (int i = 63; i >= 0; --i) {
    t.fields.push_back({.name = "field_" + std::to_string(i), .value_primitive = i % 2 ? "var_uint64" : "string"});
  }
  return t;
}

// Times both sides in each of five rounds, so a slow spell on the machine tends to touch both, and
// reports the median round of each.
void type_hash_bench() {
  const contract::TypeDef t = wide_type();
  // Encoded once here for the bare side, which then hashes exactly the bytes the other side has to
  // produce again on every call.
  const auto bytes = contract::canonical_xlang_bytes_type_def(t);
  constexpr int kIters = 20'000;
  std::vector<double> ours;
  std::vector<double> bare;
  // Collects one byte of every hash. The final printf depends on it, which keeps the compiler from
  // removing the loops as unused work.
  std::uint8_t sink = 0;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kIters; ++i)
      sink ^= contract::compute_type_hash(contract::canonical_xlang_bytes_type_def(t))[0];
    // Nanoseconds for the whole loop divided by its calls: 20 ms over 20,000 calls is 1000 ns
    // each.
    ours.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kIters);
    start = Clock::now();
    for (int i = 0; i < kIters; ++i) sink ^= platform::crypto::blake3(bytes)[0];
    bare.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kIters);
  }
  std::printf(
      "type hash (64 fields, %zu bytes): canonical+hash %.0f ns, blake3 alone %.0f ns, ratio %.2fx (goal <= 2x)%s\n",
      bytes.size(), median(ours), median(bare), median(ours) / median(bare), sink == 0xFF ? " " : "");
}

// Makes a loopback endpoint that offers both the plain and the zstd protocol name, or returns null
// if binding fails.
std::shared_ptr<p2p::Endpoint> bind() {
  std::vector<std::string> alpns{std::string(bt::kBlobsAlpn),
                                 std::string(bt::kBlobsAlpn) + std::string(bt::kZstdAlpnSuffix)};
  // Port 0 lets the system choose a free port, which is read back later through local_port. A new
  // key gives each endpoint its own id, by which the client tells the two providers apart.
  auto ep = p2p::Builder().secret_key(*p2p::SecretKey::generate()).alpns(alpns).bind_addr_v4("127.0.0.1:0").bind();
  if (!ep) return nullptr;
  return *ep;
}

// Holds the router by value in the coroutine frame, so it stays alive for as long as its run does.
rt::Task<void> route(std::shared_ptr<p2p::Router> r) { co_await r->run(); }

// Times the download alone; making the store and the downloader and shutting them down belong to
// the caller. A failed or incomplete download returns -1, which no steady-clock interval can
// equal.
rt::Task<double> fetch_once(std::shared_ptr<bt::Downloader> dl, platform::blobs::Hash hash, p2p::EndpointId from) {
  const auto start = Clock::now();
  std::vector<p2p::EndpointId> providers(1, from);
  auto got = co_await dl->download(hash, providers);
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  if (!got || got->status != platform::blobs::DownloadStatus::complete) co_return -1;
  co_return t;
}

// Every call opens a separate store with default options and turns it into shared ownership for
// the components that hold it.
std::shared_ptr<platform::blobs::Store> memory_store() {
  return std::shared_ptr<platform::blobs::Store>(std::move(*platform::blobs::Store::open({})));
}

rt::Task<int> fetch_bench(std::uint64_t bytes, int rounds) {
  std::vector<std::uint8_t> content(bytes);
  // The fixed seed gives the same content, and so the same compression work, in every run.
  std::mt19937_64 rng(7);
  // Writes whole 8-byte words: even words hold their own byte offset and odd ones random bits, so
  // the content starts 0, random, 16, random. A tail shorter than 8 bytes stays zero.
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    // Half the words repeat, so zstd has something to do.
    const std::uint64_t v = (i / 8) % 2 ? rng() : i;
    std::memcpy(content.data() + i, &v, 8);
  }
  auto served = memory_store();
  const auto hash = *served->add_bytes(content);
  // The blob now lives in the store; dropping this buffer avoids holding a second copy, 1 GiB by
  // default, while the fetches run.
  content.clear();
  content.shrink_to_fit();

  // Metered: the transport's provider side and its zstd-only downloader.
  auto metered_ep = bind();
  // The meter is shared by the serve events and the protocol handler below, and its snapshot is
  // printed at the end.
  auto m = std::make_shared<meter::BlobMeter>(std::make_shared<bt::CompressionStats>());
  auto metered_router = std::make_shared<p2p::Router>(metered_ep);
  // Only the zstd name gets a handler, although the endpoint offers the plain one as well. The
  // handler is in place before routing is spawned.
  metered_router->accept(std::string(bt::kBlobsAlpn) + std::string(bt::kZstdAlpnSuffix),
                         std::make_shared<meter::MeteredZstdBlobs>(served, meter::BlobMeter::serve_events(m, 1), m, 3));
  auto metered_routing = rt::spawn(route(metered_router));
  // Bare: a provider and a downloader with the same transform.
  auto bare_ep = bind();
  auto bare_router = std::make_shared<p2p::Router>(bare_ep);
  // Serves from the same store as the metered side, so both sides send the same blob.
  bare_router->accept(std::string(bt::kBlobsAlpn) + std::string(bt::kZstdAlpnSuffix),
                      std::make_shared<bt::Provider>(served, std::nullopt, bt::ZstdTransform{}));
  auto bare_routing = rt::spawn(route(bare_router));

  // A single client endpoint fetches from both providers, which keeps the receiving end the same
  // for the two sides.
  auto client = bind();
  (void)client->add_address(metered_ep->id(), "127.0.0.1:" + std::to_string(metered_ep->local_port()));
  (void)client->add_address(bare_ep->id(), "127.0.0.1:" + std::to_string(bare_ep->local_port()));

  std::vector<double> metered;
  std::vector<double> bare;
  // The closure captures by reference, so it and the locals must outlive the coroutine it returns;
  // both rounds are awaited inside this function, which ensures that.
  auto metered_round = [&]() -> rt::Task<double> {
    // Each round starts with a new store. If one were kept, the blob would already be there on the
    // second round and nothing would need to be transferred.
    auto store_a = memory_store();
    const auto transport = meter::BlobTransport::create(store_a, client, 3);
    const double t = co_await fetch_once(transport.zstd_only_downloader, hash, metered_ep->id());
    co_await transport.shutdown();
    co_return t;
  };
  auto bare_round = [&]() -> rt::Task<double> {
    auto store_b = memory_store();
    bt::DownloaderOptions options;
    // Turns on the same default transform as the bare provider uses.
    options.zstd = bt::ZstdTransform{};
    auto dl = std::make_shared<bt::Downloader>(client, store_b, options);
    const double t = co_await fetch_once(dl, hash, bare_ep->id());
    (void)co_await dl->shutdown();
    co_return t;
  };
  for (int r = 0; r < rounds; ++r) {
    // Each side goes first in every other round, so neither gains from going second.
    double t_metered = 0;
    double t_bare = 0;
    if (r % 2 == 0) {
      t_metered = co_await metered_round();
      t_bare = co_await bare_round();
    } else {
      t_bare = co_await bare_round();
      t_metered = co_await metered_round();
    }
    // Catches the -1 from fetch_once before it can enter a median; the 1 becomes the exit code of
    // the process.
    if (t_metered < 0 || t_bare < 0) {
      std::fprintf(stderr, "velid_contract_bench: a fetch failed\n");
      co_return 1;
    }
    metered.push_back(t_metered);
    bare.push_back(t_bare);
  }
  // Throughput is the size over the median time, so 1024 MiB in 2 s is 512 MiB/s. More is better
  // here, hence a goal with a lower bound.
  const double mib = static_cast<double>(bytes) / (1 << 20);
  const double mt = mib / median(metered);
  const double bb = mib / median(bare);
  std::printf("zstd fetch (%.0f MiB, %d rounds): metered %.0f MiB/s, bare %.0f MiB/s, ratio %.3fx (goal >= 0.95x)\n",
              mib, rounds, mt, bb, mt / bb);
  std::printf("served: %s\n", m->snapshot().serve_transfers.debug().c_str());
  // The routers are told to stop before their routing tasks are awaited, so that the wait is for
  // loops that are already ending.
  co_await metered_router->shutdown();
  co_await bare_router->shutdown();
  (void)co_await metered_routing;
  (void)co_await bare_routing;
  co_await client->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Runs before the runtime exists, so its worker threads cannot disturb the hash timings.
  type_hash_bench();
  rt::Runtime runtime = rt::Runtime::multi_thread(0);
  // The shift turns MiB into bytes: 1024 becomes 1,073,741,824. A round count that is zero,
  // negative or not a number becomes 1, so the medians always have a value to work on.
  return runtime.block_on(fetch_bench(mib << 20, rounds > 0 ? rounds : 1));
}

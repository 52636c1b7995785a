// A verified 1 GiB fetch on loopback beside the raw stream throughput of the
// peer-to-peer endpoint, in one process, the two sides alternating:
//   raw      a provider writes the bytes on one stream, the requester reads
//            them to the end and drops them;
//   fetch    a Provider serves the blob from its store, a Downloader fetches
//            it into an empty store (every group checked against the hash,
//            the blob complete only once it hashes right).
// Both stores are in memory, so the disk does not take part. Prints each
// side's median MB/s and the ratio (goal: fetch >= 0.8x raw).
//   blobs_fetch_bench [MiB] [rounds] [workers] [side]
//       default 1024 MiB, 3 rounds, the runtime's workers one per core (0);
//       side "raw" or "fetch" runs only that side (for a profiler)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/blobs/store.h"
#include "platform/blobs/transfer/downloader.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/runtime.h"

namespace {

using platform::blobs::DownloadStatus;
using platform::blobs::Hash;
using platform::blobs::Store;
using platform::crypto::Bytes;
using platform::runtime::Task;
namespace p2p = platform::p2p;
namespace transfer = platform::blobs::transfer;

constexpr std::string_view kRawAlpn = "bench/raw";

// Answers every stream with `bytes` bytes of `piece`, repeated.
class RawSender final : public p2p::ProtocolHandler {
 public:
  RawSender(std::uint64_t bytes, std::shared_ptr<const Bytes> piece) : bytes_(bytes), piece_(std::move(piece)) {}
  Task<void> accept(p2p::Connection conn) override {
    for (;;) {
      auto stream = co_await conn.accept_bi();
      if (!stream) co_return;
      auto sending = send(*stream, bytes_, piece_);
      co_await std::move(sending);
    }
  }

 private:
  static Task<void> send(p2p::BiStream stream, std::uint64_t bytes, std::shared_ptr<const Bytes> piece) {
    std::uint64_t sent = 0;
    while (sent < bytes) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), bytes - sent));
      auto writing = stream.send.write_all(std::span(piece->data(), n));
      if (!co_await std::move(writing)) co_return;
      sent += n;
    }
    (void)stream.send.finish();
  }
  std::uint64_t bytes_;
  std::shared_ptr<const Bytes> piece_;
};

// Both lanes of the bench; none when binding fails.
std::shared_ptr<p2p::Endpoint> bind() {
  std::vector<std::string> alpns{std::string(transfer::kBlobsAlpn), std::string(kRawAlpn)};
  auto ep = p2p::Builder()
                .secret_key(p2p::SecretKey::generate().value())
                .alpns(std::move(alpns))
                .bind_addr_v4("127.0.0.1:0")
                .bind();
  if (!ep) {
    std::fprintf(stderr, "blobs_fetch_bench: %s\n", ep.error().message.c_str());
    return nullptr;
  }
  return *ep;
}

Task<void> route(std::shared_ptr<p2p::Router> r) {
  auto running = r->run();
  co_await std::move(running);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Reads one raw stream to its end; the seconds it took.
Task<double> raw_round(std::shared_ptr<p2p::Endpoint> b, p2p::EndpointId a, std::uint64_t bytes) {
  const auto start = std::chrono::steady_clock::now();
  auto connecting = b->connect(a, std::string(kRawAlpn));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return -1;
  auto opening = conn->open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) co_return -1;
  (void)stream->send.finish();
  std::uint64_t got = 0;
  for (;;) {
    auto reading = stream->recv.read_chunk(std::size_t{64} << 10);
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return -1;
    if (!*chunk) break;
    got += (*chunk)->size();
  }
  const double t = seconds_since(start);
  (void)conn->close(0, "done");
  co_return got == bytes ? t : -1;
}

// Fetches the blob into a new memory store; the seconds it took.
Task<double> fetch_round(std::shared_ptr<p2p::Endpoint> b, p2p::EndpointId a, Hash hash) {
  auto opened = Store::open({});
  if (!opened) co_return -1;
  std::shared_ptr<Store> store(std::move(*opened));
  transfer::Downloader dl(b, store);
  const auto start = std::chrono::steady_clock::now();
  auto fetching = dl.download(hash, {a});
  auto got = co_await std::move(fetching);
  const double t = seconds_since(start);
  auto shutting = dl.shutdown();
  (void)co_await std::move(shutting);
  if (!got || got->status != DownloadStatus::complete) {
    std::fprintf(stderr, "blobs_fetch_bench: the fetch failed: %s\n", got ? "incomplete" : got.error().message.c_str());
    co_return -1;
  }
  co_return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Task<int> bench(std::uint64_t bytes, int rounds, std::string side) {
  Bytes content(bytes);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(content.data() + i, &v, 8);
  }
  auto opened = Store::open({});
  if (!opened) co_return 1;
  std::shared_ptr<Store> a_store(std::move(*opened));
  auto added = a_store->add_bytes(content);
  if (!added) co_return 1;
  const Hash hash = *added;
  auto piece = std::make_shared<const Bytes>(content.begin(), content.begin() + (std::size_t{256} << 10));
  content = Bytes();

  auto a = bind();
  auto b = bind();
  if (!a || !b) co_return 1;
  auto router = std::make_shared<p2p::Router>(a);
  router->accept(std::string(transfer::kBlobsAlpn), std::make_shared<transfer::Provider>(a_store));
  router->accept(std::string(kRawAlpn), std::make_shared<RawSender>(bytes, piece));
  auto routing = platform::runtime::spawn(route(router));
  (void)b->add_address(a->id(), "127.0.0.1:" + std::to_string(a->local_port()));

  std::vector<double> raw, fetched;
  for (int i = 0; i < rounds; ++i) {
    if (side != "fetch") {
      auto raw_run = raw_round(b, a->id(), bytes);
      raw.push_back(co_await std::move(raw_run));
    } else {
      raw.push_back(1);
    }
    if (side != "raw") {
      auto fetch_run = fetch_round(b, a->id(), hash);
      fetched.push_back(co_await std::move(fetch_run));
    } else {
      fetched.push_back(1);
    }
    if (raw.back() < 0 || fetched.back() < 0) co_return 1;
    std::printf("round %d: raw %.3f s, verified fetch %.3f s\n", i + 1, raw.back(), fetched.back());
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  const double raw_rate = mb / median(raw), fetch_rate = mb / median(fetched);
  // Each round's fetch beside the raw stream just before it: the load of a
  // shared machine moves both, so the ratios of pairs vary less than the rates.
  std::vector<double> pairs;
  for (std::size_t i = 0; i < raw.size(); ++i) pairs.push_back(raw[i] / fetched[i]);
  std::printf(
      "%llu MiB on loopback: raw stream %.0f MB/s, verified fetch %.0f MB/s, ratio %.2f; "
      "per round %.2f median, %.2f-%.2f (goal >= 0.8; %d rounds)\n",
      static_cast<unsigned long long>(bytes >> 20), raw_rate, fetch_rate, fetch_rate / raw_rate, median(pairs),
      *std::min_element(pairs.begin(), pairs.end()), *std::max_element(pairs.begin(), pairs.end()), rounds);

  auto down = router->shutdown();
  co_await std::move(down);
  (void)co_await routing;
  auto closing = b->close();
  co_await std::move(closing);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 0;
  const std::string side = argc > 4 ? argv[4] : "both";
  if (mib == 0 || rounds <= 0 || workers < 0) {
    std::fprintf(stderr, "usage: blobs_fetch_bench [MiB] [rounds] [workers]\n");
    return 2;
  }
  platform::runtime::Runtime rt = platform::runtime::Runtime::multi_thread(static_cast<unsigned>(workers));
  return rt.block_on(bench(mib << 20, rounds, side));
}

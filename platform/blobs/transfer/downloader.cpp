#include "platform/blobs/transfer/downloader.h"

#include <algorithm>

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/time.h"

namespace platform::blobs::transfer {

namespace {

constexpr std::size_t kReadChunk = std::size_t{64} << 10;

Error network(const std::string& what, const p2p::Error& e) {
  return Error{ErrorCode::network, what + ": " + e.message};
}

runtime::Task<Result<std::optional<crypto::Bytes>>> read_piece(p2p::RecvStream recv) {
  auto chunk = co_await recv.read_chunk(kReadChunk);
  if (!chunk) co_return std::unexpected(network("The answer stream failed", chunk.error()));
  if (!*chunk) co_return std::optional<crypto::Bytes>{};
  co_return std::optional<crypto::Bytes>(crypto::Bytes((*chunk)->begin(), (*chunk)->end()));
}

}  // namespace

Downloader::Downloader(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<Store> store, DownloaderOptions options)
    : endpoint_(std::move(endpoint)), store_(std::move(store)), options_(std::move(options)) {}

std::uint64_t Downloader::plain_fallbacks() const {
  std::lock_guard lock(mu_);
  return plain_fallbacks_;
}

bool Downloader::use_zstd(const p2p::EndpointId& peer) {
  if (!options_.zstd) return false;
  std::lock_guard lock(mu_);
  const auto it = plain_until_.find(peer);
  if (it == plain_until_.end()) return true;
  if (runtime::now() < it->second) return false;
  plain_until_.erase(it);
  return true;
}

void Downloader::forget(const PoolKey& key) {
  std::lock_guard lock(mu_);
  const auto it = pool_.find(key);
  if (it == pool_.end()) return;
  (void)it->second.conn.close(0, "forgotten");
  pool_.erase(it);
}

runtime::Task<Result<p2p::Connection>> Downloader::connection(const PoolKey& key) {
  const p2p::EndpointId& peer = key.first;
  {
    std::lock_guard lock(mu_);
    if (shut_) co_return fail(ErrorCode::closed, "The downloader is shut down.");
    const auto it = pool_.find(key);
    if (it != pool_.end()) {
      if (!it->second.conn.close_reason()) {
        it->second.last_used = ++clock_;
        co_return it->second.conn;
      }
      pool_.erase(it);
    }
  }
  const std::string alpn = key.second ? options_.alpn + std::string(kZstdAlpnSuffix) : options_.alpn;
  auto dialled = co_await runtime::timeout(options_.pool.connect_timeout, endpoint_->connect(peer, alpn));
  if (!dialled) co_return fail(ErrorCode::network, "Connecting to " + peer.short_form() + " timed out.");
  if (!*dialled) co_return std::unexpected(network("Could not connect to " + peer.short_form(), dialled->error()));
  p2p::Connection conn = **dialled;
  std::lock_guard lock(mu_);
  if (shut_) {
    (void)conn.close(0, "shut down");
    co_return fail(ErrorCode::closed, "The downloader is shut down.");
  }
  // Room for one more: the connection idle the longest goes.
  while (!pool_.empty() && pool_.size() >= options_.pool.max_connections) {
    const auto oldest = std::min_element(pool_.begin(), pool_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    (void)oldest->second.conn.close(0, "evicted");
    pool_.erase(oldest);
  }
  if (options_.pool.max_connections > 0) pool_[key] = Pooled{conn, ++clock_};
  co_return conn;
}

runtime::Task<Result<BlobStatus>> Downloader::fetch_from(const Hash& hash, const p2p::EndpointId& peer) {
  const bool zstd = use_zstd(peer);
  const PoolKey first(peer, zstd);
  auto got = co_await fetch_on(hash, first);
  if (got || !zstd || !options_.plain_fallback || got.error().code != ErrorCode::network) co_return got;
  {
    std::lock_guard lock(mu_);
    plain_until_[peer] = runtime::now() + *options_.plain_fallback;
    ++plain_fallbacks_;
  }
  const PoolKey plain(peer, false);
  co_return co_await fetch_on(hash, plain);
}

runtime::Task<Result<BlobStatus>> Downloader::fetch_on(const Hash& hash, const PoolKey& key) {
  const p2p::EndpointId& peer = key.first;
  auto conn = co_await connection(key);
  if (!conn) co_return std::unexpected(conn.error());
  auto stream = co_await conn->open_bi();
  if (!stream) {
    forget(key);
    co_return std::unexpected(network("Could not open a stream to " + peer.short_form(), stream.error()));
  }
  auto local_job = runtime::spawn_blocking([store = store_, hash] { return store->status(hash); });
  auto local = co_await std::move(local_job);
  if (!local) co_return fail(ErrorCode::io, "A store job failed: " + local.error().text() + ".");
  const std::uint64_t from = *local ? (**local).local_bytes : 0;
  if (*local && (**local).status == DownloadStatus::complete) co_return **local;
  Request request;
  request.kind = RequestKind::get;
  request.hashes = {hash};
  request.range = {from - from % kGroupLen, UINT64_MAX};
  const crypto::Bytes wire = encode_request(request);
  if (auto w = co_await stream->send.write_all(wire); !w) {
    forget(key);
    co_return std::unexpected(network("Could not send the request", w.error()));
  }
  (void)stream->send.finish();
  const p2p::RecvStream recv = stream->recv;
  ResponseReader::Next next = [recv] { return read_piece(recv); };
  if (key.second) next = zstd_reader(*options_.zstd, std::move(next));
  ResponseReader reader(std::move(next));
  auto got = co_await receive_blob(store_, hash, from, reader, options_.receive);
  if (got) {
    // The blob is proven. A get answers one blob: whatever follows it is left
    // unread (a zstd frame going on past its answer costs one piece), and an
    // answer that does not end soon after is not waited for.
    auto rest = co_await runtime::timeout(options_.pool.connect_timeout, reader.peek());
    if (!rest || !*rest || !(*rest)->empty()) (void)recv.stop(0);
    co_return got;
  }
  if (!got) (void)recv.stop(0);
  co_return got;
}

runtime::Task<Result<BlobStatus>> Downloader::download(Hash hash, std::vector<p2p::EndpointId> providers) {
  if (hash != empty_hash()) {
    auto queued_job = runtime::spawn_blocking(
        [store = store_, hash] { return store->set_download_status(hash, DownloadStatus::queued); });
    auto queued = co_await std::move(queued_job);
    if (!queued) co_return fail(ErrorCode::io, "A store job failed: " + queued.error().text() + ".");
    if (!*queued) co_return std::unexpected(queued->error());
  }
  Error last{ErrorCode::not_found, "No provider was given for " + to_hex(hash) + "."};
  for (const p2p::EndpointId& peer : providers) {
    auto got = co_await fetch_from(hash, peer);
    if (got && got->status == DownloadStatus::complete) co_return *got;
    if (!got) {
      last = got.error();
      if (last.code == ErrorCode::closed) co_return std::unexpected(last);
    } else {
      last = Error{ErrorCode::truncated, "The answer of " + peer.short_form() + " left the blob incomplete."};
    }
  }
  auto done_job = runtime::spawn_blocking(
      [store = store_, hash] { return store->set_download_status(hash, DownloadStatus::no_provider); });
  (void)co_await std::move(done_job);
  co_return std::unexpected(last);
}

runtime::Task<Result<void>> Downloader::shutdown() {
  std::map<PoolKey, Pooled> pool;
  {
    std::lock_guard lock(mu_);
    if (shut_) co_return fail(ErrorCode::closed, "The downloader was already shut down.");
    shut_ = true;
    pool.swap(pool_);
  }
  for (auto& [key, pooled] : pool) (void)pooled.conn.close(0, "shut down");
  co_return Result<void>{};
}

}  // namespace platform::blobs::transfer

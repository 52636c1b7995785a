#include "platform/blobs/transfer/downloader.h"

#include <algorithm>

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/time.h"

namespace platform::blobs::transfer {

namespace {

constexpr std::size_t kReadChunk = std::size_t{64} << 10;

Error network(std::string what, const p2p::Error& e) { return Error{ErrorCode::network, what + ": " + e.message}; }

runtime::Task<Result<std::optional<crypto::Bytes>>> read_piece(p2p::RecvStream recv) {
  auto chunk = co_await recv.read_chunk(kReadChunk);
  if (!chunk) co_return std::unexpected(network("The answer stream failed", chunk.error()));
  if (!*chunk) co_return std::optional<crypto::Bytes>{};
  co_return std::optional<crypto::Bytes>(crypto::Bytes((*chunk)->begin(), (*chunk)->end()));
}

}  // namespace

Downloader::Downloader(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<Store> store,
                       DownloaderOptions options)
    : endpoint_(std::move(endpoint)), store_(std::move(store)), options_(std::move(options)) {}

void Downloader::forget(const p2p::EndpointId& peer) {
  std::lock_guard lock(mu_);
  const auto it = pool_.find(peer);
  if (it == pool_.end()) return;
  (void)it->second.conn.close(0, "forgotten");
  pool_.erase(it);
}

runtime::Task<Result<p2p::Connection>> Downloader::connection(const p2p::EndpointId& peer) {
  {
    std::lock_guard lock(mu_);
    if (shut_) co_return fail(ErrorCode::closed, "The downloader is shut down.");
    const auto it = pool_.find(peer);
    if (it != pool_.end()) {
      if (!it->second.conn.close_reason()) {
        it->second.last_used = ++clock_;
        co_return it->second.conn;
      }
      pool_.erase(it);
    }
  }
  auto dialled = co_await runtime::timeout(options_.pool.connect_timeout, endpoint_->connect(peer, options_.alpn));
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
  if (options_.pool.max_connections > 0) pool_[peer] = Pooled{conn, ++clock_};
  co_return conn;
}

runtime::Task<Result<BlobStatus>> Downloader::fetch_from(const Hash& hash, const p2p::EndpointId& peer) {
  auto conn = co_await connection(peer);
  if (!conn) co_return std::unexpected(conn.error());
  auto stream = co_await conn->open_bi();
  if (!stream) {
    forget(peer);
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
    forget(peer);
    co_return std::unexpected(network("Could not send the request", w.error()));
  }
  (void)stream->send.finish();
  const p2p::RecvStream recv = stream->recv;
  ResponseReader reader([recv] { return read_piece(recv); });
  auto got = co_await receive_blob(store_, hash, from, reader, options_.receive);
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
  std::map<p2p::EndpointId, Pooled> pool;
  {
    std::lock_guard lock(mu_);
    if (shut_) co_return fail(ErrorCode::closed, "The downloader was already shut down.");
    shut_ = true;
    pool.swap(pool_);
  }
  for (auto& [peer, pooled] : pool) (void)pooled.conn.close(0, "shut down");
  co_return Result<void>{};
}

}  // namespace platform::blobs::transfer

/*
 * Drives a blob download through a list of providers, one at a time, until the store holds the
 * blob complete. Each attempt picks a lane, reads from the store how much is already verified,
 * leases a pooled connection, sends one get request and streams the answer into the store.
 * Resumption works through the store alone: every attempt asks it afresh, so bytes proven by a
 * failed provider or lane count for the next. The mutex guards the per-provider fallback windows
 * and their counter, which concurrent downloads share.
 */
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

// Three outcomes reach the reader: a network error, an empty optional at the end of the stream, or
// a piece of at most kReadChunk bytes.
runtime::Task<Result<std::optional<AnswerPiece>>> read_piece(p2p::RecvStream recv) {
  auto chunk = co_await recv.read_chunk(kReadChunk);
  if (!chunk) co_return std::unexpected(network("The answer stream failed", chunk.error()));
  if (!*chunk) co_return std::optional<AnswerPiece>{};
  co_return std::optional<AnswerPiece>(std::move(**chunk));
}

// Tells the caller, when there is one.
void tell(const ProgressFn& progress, const DownloadProgress& update) {
  if (progress) progress(update);
}

}  // namespace

std::string_view to_string(DownloadEvent event) {
  switch (event) {
    case DownloadEvent::asking: return "asking";
    case DownloadEvent::plain_fallback: return "plain_fallback";
    case DownloadEvent::progress: return "progress";
    case DownloadEvent::provider_failed: return "provider_failed";
    case DownloadEvent::done: return "done";
  }
  return "unknown";
}

// pool_ is built from the member options_, not the moved-from parameter, so options_ must stay
// declared before pool_.
Downloader::Downloader(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<Store> store, DownloaderOptions options)
    : store_(std::move(store)), options_(std::move(options)), pool_(std::move(endpoint), options_.pool) {}

std::uint64_t Downloader::plain_fallbacks() const {
  std::lock_guard lock(mu_);
  return plain_fallbacks_;
}

// With a 300 s window opened at t=0, a call at 299 s returns false; one at 300 s or later erases
// the entry and returns true, so zstd is tried again.
bool Downloader::use_zstd(const p2p::EndpointId& peer) {
  if (!options_.zstd) return false;
  std::lock_guard lock(mu_);
  const auto it = plain_until_.find(peer);
  if (it == plain_until_.end()) return true;
  if (runtime::now() < it->second) return false;
  plain_until_.erase(it);
  return true;
}

runtime::Task<Result<BlobStatus>> Downloader::fetch_from(const Hash& hash, const p2p::EndpointId& peer,
                                                         const ProgressFn& progress) {
  const bool zstd = use_zstd(peer);
  auto first = fetch_on(hash, peer, zstd, progress);
  auto got = co_await std::move(first);
  // Only a network error on the zstd lane leads to the plain lane. Others, such as corrupt or
  // closed, go straight back to download.
  if (got || !zstd || !options_.plain_fallback || got.error().code != ErrorCode::network) co_return got;
  {
    // The lock ends with this block, before the callback and the next co_await, so neither runs
    // with mu_ held.
    std::lock_guard lock(mu_);
    plain_until_[peer] = runtime::now() + *options_.plain_fallback;
    ++plain_fallbacks_;
  }
  tell(progress, {.event = DownloadEvent::plain_fallback, .hash = hash, .provider = peer, .error = got.error()});
  auto plain = fetch_on(hash, peer, false, progress);
  co_return co_await std::move(plain);
}

runtime::Task<Result<BlobStatus>> Downloader::fetch_on(const Hash& hash, const p2p::EndpointId& peer, bool zstd,
                                                       const ProgressFn& progress) {
  const std::string alpn = zstd ? options_.alpn + std::string(kZstdAlpnSuffix) : options_.alpn;
  auto local_job = runtime::spawn_blocking([store = store_, hash] { return store->status(hash); });
  auto local = co_await std::move(local_job);
  if (!local) co_return fail(ErrorCode::io, "A store job failed: " + local.error().text() + ".");
  const std::uint64_t from = *local ? (**local).local_bytes : 0;
  // A complete blob returns before any event or connection, so no provider is contacted for it.
  if (*local && (**local).status == DownloadStatus::complete) co_return **local;
  tell(progress, {.event = DownloadEvent::asking,
                  .hash = hash,
                  .provider = peer,
                  .zstd = zstd,
                  .status = *local ? **local : BlobStatus{}});
  auto acquiring = pool_.acquire(peer, alpn);
  auto lease = co_await std::move(acquiring);
  if (!lease) co_return std::unexpected(lease.error());
  auto opening = lease->connection().open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) {
    lease->discard();
    co_return std::unexpected(network("Could not open a stream to " + peer.short_form(), stream.error()));
  }
  Request request;
  request.kind = RequestKind::get;
  request.hashes = {hash};
  // The request starts at a group boundary: with 2 * kGroupLen + 77 bytes verified it asks from 2
  // * kGroupLen. UINT64_MAX leaves the end open, as the size may not be known yet.
  request.range = {from - from % kGroupLen, UINT64_MAX};
  const crypto::Bytes wire = encode_request(request);
  if (auto w = co_await stream->send.write_all(wire); !w) {
    lease->discard();
    co_return std::unexpected(network("Could not send the request", w.error()));
  }
  (void)stream->send.finish();
  const p2p::RecvStream recv = stream->recv;
  ResponseReader::Next next = [recv] { return read_piece(recv); };
  if (zstd) next = zstd_reader(*options_.zstd, std::move(next));
  ResponseReader reader(std::move(next));
  ReceiveOptions receive = options_.receive;
  if (progress) {
    // progress is held by reference, which is valid because download's coroutine frame owns it and
    // waits for this fetch. A stored callback from the options still runs, first. The min keeps
    // the unsigned subtraction from wrapping: from 100 with 40 local bytes gives 0.
    receive.stored = [&progress, hash, peer, zstd, from, also = options_.receive.stored](const BlobStatus& now) {
      if (also) also(now);
      progress({.event = DownloadEvent::progress,
                .hash = hash,
                .provider = peer,
                .zstd = zstd,
                .status = now,
                .fetched = now.local_bytes - std::min(from, now.local_bytes)});
    };
  }
  auto got = co_await receive_blob(store_, hash, from, reader, receive);
  if (got) {
    // The blob is proven. A get answers one blob: whatever follows it is left
    // unread (a zstd frame going on past its answer costs one piece), and an
    // answer that does not end soon after is not waited for.
    auto rest = co_await runtime::timeout(options_.pool.connect_timeout, reader.peek());
    // Only an empty peek within the time-out counts as a finished answer; a time-out, an error or
    // further bytes stop the stream. The result is returned either way.
    if (!rest || !*rest || !(*rest)->empty()) (void)recv.stop(0);
    co_return got;
  }
  if (!got) (void)recv.stop(0);
  co_return got;
}

// The arguments are taken by value so that they live in this coroutine's frame; fetch_from and
// fetch_on only borrow them by reference.
runtime::Task<Result<BlobStatus>> Downloader::download(Hash hash, std::vector<p2p::EndpointId> providers,
                                                       ProgressFn progress) {
  if (hash != empty_hash()) {
    auto queued_job = runtime::spawn_blocking(
        [store = store_, hash] { return store->set_download_status(hash, DownloadStatus::queued); });
    auto queued = co_await std::move(queued_job);
    if (!queued) co_return fail(ErrorCode::io, "A store job failed: " + queued.error().text() + ".");
    if (!*queued) co_return std::unexpected(queued->error());
  }
  // Returned as it stands when the provider list is empty, in which case asked also stays empty.
  Error last{ErrorCode::not_found, "No provider was given for " + to_hex(hash) + "."};
  std::optional<p2p::EndpointId> asked;
  for (const p2p::EndpointId& peer : providers) {
    asked = peer;
    auto got = co_await fetch_from(hash, peer, progress);
    if (got && got->status == DownloadStatus::complete) {
      tell(progress, {.event = DownloadEvent::done, .hash = hash, .provider = peer, .status = *got});
      co_return *got;
    }
    if (!got) {
      last = got.error();
    } else {
      // An answer can end without an error and still leave the blob short; that counts as a
      // failure, so the next provider is tried.
      last = Error{ErrorCode::truncated, "The answer of " + peer.short_form() + " left the blob incomplete."};
    }
    // A closed pool refuses every later provider as well, so the loop ends here, without a
    // provider_failed event.
    if (last.code == ErrorCode::closed) break;
    tell(progress, {.event = DownloadEvent::provider_failed, .hash = hash, .provider = peer, .error = last});
  }
  // After a shutdown no_provider is not recorded, since the providers were not shown to lack the
  // blob.
  if (last.code != ErrorCode::closed) {
    auto done_job = runtime::spawn_blocking(
        [store = store_, hash] { return store->set_download_status(hash, DownloadStatus::no_provider); });
    (void)co_await std::move(done_job);
  }
  if (progress) {
    auto now_job = runtime::spawn_blocking([store = store_, hash] { return store->status(hash); });
    auto now = co_await std::move(now_job);
    // Reported only when the status can't be read or the store has no entry for the blob.
    BlobStatus status{DownloadStatus::no_provider, 0, std::nullopt};
    if (now && *now) status = **now;
    tell(progress, {.event = DownloadEvent::done, .hash = hash, .provider = asked, .status = status, .error = last});
  }
  co_return std::unexpected(last);
}

runtime::Task<Result<void>> Downloader::shutdown() { co_return pool_.shutdown(); }

}  // namespace platform::blobs::transfer

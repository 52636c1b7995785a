// Reads of one document by content hash and by author and key, document
// events, and the two ways of reaching another node's document: its secret
// (write access) or its id and a peer that holds it.
#include <fmt/format.h>

#include <algorithm>

#include "platform/blobs/store.h"
#include "platform/docs/store.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/mutex.h"
#include "velid/docs/docs.h"
#include "velid/docs/internal/store_call.h"

namespace velid::docs {

namespace pd = platform::docs;
namespace rt = platform::runtime;
namespace content = velid_transport_core::content;
using velid::error::Error;

using internal::author_of;
using internal::settled;

namespace {

constexpr std::string_view kBadHash = "content hash must contain exactly 64 ASCII hexadecimal characters";

// Returns 0 to 15, or -1 for any other character; 'c' gives 12 in either case.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 64 ASCII hex digits of either case.
std::optional<platform::blobs::Hash> hash_of_text(std::string_view text) {
  // The length check comes first because the loop reads up to index 63 unchecked.
  if (text.size() != 64) return std::nullopt;
  platform::blobs::Hash h{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    // The sign test must precede the shift, since -1 would otherwise be merged into a byte. For
    // "a7" the halves are 10 and 7, giving 160 + 7 = 167.
    if (hi < 0 || lo < 0) return std::nullopt;
    h[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return h;
}

content::CoreDownloadStatus status_of(platform::blobs::DownloadStatus s) {
  switch (s) {
    case platform::blobs::DownloadStatus::downloading: return content::CoreDownloadStatus::Downloading;
    case platform::blobs::DownloadStatus::no_provider: return content::CoreDownloadStatus::NoProvider;
    case platform::blobs::DownloadStatus::complete: return content::CoreDownloadStatus::Complete;
    // Queued also stands for any status not listed above.
    default: return content::CoreDownloadStatus::Queued;
  }
}

auto complete_job(std::shared_ptr<platform::blobs::Store> blobs, std::vector<platform::blobs::Hash> hashes) {
  return [blobs = std::move(blobs), hashes = std::move(hashes)] { return blobs->get_complete(hashes); };
}
// With include_empty set, a deletion marker is returned as an entry; get_exact leaves it out and
// entry_exists asks for it.
auto exact_job(const pd::Doc& doc, pd::AuthorId author, Bytes key, bool include_empty) {
  return [doc = doc, author, key = std::move(key), include_empty]() mutable {
    return doc.get_exact(author, key, include_empty);
  };
}
auto latest_prefix_job(const pd::Doc& doc, Bytes prefix) {
  return [doc = doc, prefix = std::move(prefix)]() mutable { return doc.query_latest_prefix(prefix); };
}
auto import_job(const std::shared_ptr<pd::Store>& store, pd::Capability capability) {
  return [store, capability = std::move(capability)] { return store->import_namespace(capability); };
}

// The entry's value when its blob is complete here; `ContentPending` with
// the blob's progress otherwise.
Result<Bytes> value_of(const std::shared_ptr<platform::blobs::Store>& blobs, const pd::Entry& entry) {
  // The document entry and the blob store use separate hash types, so the bytes are copied across.
  platform::blobs::Hash h{};
  std::copy(entry.hash.bytes.begin(), entry.hash.bytes.end(), h.begin());
  auto status = blobs->status(h);
  // The entry can arrive before its value's download is queued: a blob the
  // store has not heard of yet is pending too, with nothing here.
  if (!status && status.error().code == platform::blobs::ErrorCode::not_found)
    status = platform::blobs::BlobStatus{.status = platform::blobs::DownloadStatus::queued};
  // Only failures other than an unknown blob get this far.
  if (!status) return std::unexpected(Error::transport(status.error().message));
  if (status->status == platform::blobs::DownloadStatus::complete) {
    auto got = blobs->get_complete(std::span<const platform::blobs::Hash>(&h, 1));
    if (!got) return std::unexpected(Error::transport(got.error().message));
    // If the blob is gone by the time it is read, the slot holds nothing and control falls through
    // to the pending error.
    if (!got->empty() && (*got)[0]) return std::move(*(*got)[0]);
  }
  // The total length comes from the entry and the local count from the blob store, so progress can
  // be told even when no byte has arrived.
  return std::unexpected(Error(
      content::CoreContentPending{entry.hash.to_hex(), entry.len, status->local_bytes, status_of(status->status)}));
}

// Made outside the coroutines: g++ 12 copies a lambda's captures of a
// coroutine's locals bit for bit.
auto value_job(std::shared_ptr<platform::blobs::Store> blobs, const pd::Entry& entry) {
  // The entry is captured by copy, so the job does not depend on the coroutine's variables. It
  // returns framework errors already, unlike the other jobs.
  return [blobs = std::move(blobs), entry] { return value_of(blobs, entry); };
}

}  // namespace

Result<id::NamespaceId> Doc::namespace_id() const { return id::NamespaceId::from_hex(core_.doc_id()); }

rt::Task<Result<std::vector<CoreDocEntry>>> Doc::query_latest_prefix(Bytes prefix) const {
  auto r = settled(co_await rt::spawn_blocking(latest_prefix_job(core_.doc(), std::move(prefix))), "the query");
  if (!r) co_return std::unexpected(r.error());
  std::vector<CoreDocEntry> out;
  out.reserve(r->size());
  for (const auto& e : *r) out.push_back(CoreDocEntry::from(e));
  co_return out;
}

rt::Task<Result<std::vector<std::optional<Bytes>>>> Doc::read_entry_contents_if_complete(
    std::vector<id::Hash> hashes) const {
  std::vector<platform::blobs::Hash> parsed;
  parsed.reserve(hashes.size());
  for (const auto& h : hashes) {
    // Comparing decoded bytes from here on makes upper-case and lower-case spellings of a hash
    // equal.
    auto bytes = hash_of_text(h.to_string());
    if (!bytes) co_return std::unexpected(Error::transport(std::string(kBadHash)));
    parsed.push_back(*bytes);
  }
  // The hash of empty content is answered without asking the blob store, so an empty value never
  // reads as missing.
  const auto& empty = pd::empty_content_hash().bytes;
  // Duplicates are kept, so the store's answers line up one to one with this list.
  std::vector<platform::blobs::Hash> asked;
  for (const auto& h : parsed) {
    if (!std::equal(h.begin(), h.end(), empty.begin())) asked.push_back(h);
  }
  std::vector<std::optional<platform::crypto::Bytes>> answers;
  if (!asked.empty()) {
    // The count is taken before the list is moved into the job.
    const std::size_t n = asked.size();
    auto got = settled(co_await rt::spawn_blocking(complete_job(core_.blobs(), std::move(asked))), "the content read");
    if (!got) co_return std::unexpected(got.error());
    // The merge below indexes the answers without a bounds check and relies on this equality.
    if (got->size() != n)
      co_return std::unexpected(
          Error::transport(fmt::format("the blob store answered {} of {} content reads", got->size(), n)));
    answers = std::move(*got);
  }
  std::vector<std::optional<Bytes>> out;
  out.reserve(parsed.size());
  // Walks the answers separately from the hashes. For hashes A, empty, B the store is asked for A
  // and B; slot 0 takes answer 0, slot 1 is empty bytes, and slot 2 takes answer 1.
  std::size_t next = 0;
  for (const auto& h : parsed) {
    if (std::equal(h.begin(), h.end(), empty.begin())) {
      // A present value of zero bytes, not the none that marks a missing blob.
      out.emplace_back(Bytes{});
    } else {
      out.push_back(std::move(answers[next++]));
    }
  }
  co_return out;
}

// Takes two trips to the blocking pool, first for the entry and then for its content. The outcome
// is none without a live entry, an error while the blob is incomplete, or the value.
rt::Task<Result<std::optional<Bytes>>> Doc::get_exact(std::string author, Bytes key) const {
  auto a = author_of(author);
  if (!a) co_return std::unexpected(a.error());
  auto entry = settled(co_await rt::spawn_blocking(exact_job(core_.doc(), *a, std::move(key), false)), "the lookup");
  if (!entry) co_return std::unexpected(entry.error());
  if (!*entry) co_return std::optional<Bytes>{};
  auto blobs = core_.blobs();
  auto value = co_await rt::spawn_blocking(value_job(std::move(blobs), **entry));
  // Unwrapped by hand because settled would rebuild the error as a transport error, and callers
  // could no longer recognise ContentPending.
  if (!value) co_return std::unexpected(Error::transport("the content read did not finish"));
  if (!*value) co_return std::unexpected(value->error());
  co_return std::optional<Bytes>(std::move(**value));
}

rt::Task<Result<bool>> Doc::entry_exists(std::string author, Bytes key) const {
  auto a = author_of(author);
  if (!a) co_return std::unexpected(a.error());
  auto entry = settled(co_await rt::spawn_blocking(exact_job(core_.doc(), *a, std::move(key), true)), "the lookup");
  if (!entry) co_return std::unexpected(entry.error());
  // The content is never read, so an entry whose blob has not arrived still counts.
  co_return entry->has_value();
}

// The single receiver behind all copies of a DocEvents, with the lock that lets one caller at a
// time wait on it.
struct DocEvents::Shared {
  explicit Shared(velid_transport_core::CoreDocEventReceiver r) : rx(std::move(r)) {}
  rt::Mutex<> turn;
  velid_transport_core::CoreDocEventReceiver rx;
};

DocEvents::DocEvents(velid_transport_core::CoreDocEventReceiver rx)
    : shared_(std::make_shared<Shared>(std::move(rx))) {}

rt::Task<velid_transport_core::CoreDocEventReceiver::Item> DocEvents::recv() const {
  // A local owner keeps the lock and the receiver alive if the DocEvents is destroyed while this
  // waits. Being declared before the guard, it is also released after it.
  auto shared = shared_;
  // Held until the event arrives, so concurrent callers queue up and each event goes to one of
  // them.
  auto turn = co_await shared->turn.lock();
  auto receiving = shared->rx.recv();
  co_return co_await std::move(receiving);
}

rt::Task<Result<Doc>> Docs::open_or_import_write_namespace(id::NamespaceSecret secret) const {
  // A secret that cannot be converted fails before the store is asked.
  auto s = pd::NamespaceSecret::from_bytes(platform::crypto::ByteView(secret.bytes()));
  if (!s) co_return std::unexpected(Error::transport(s.error().message));
  auto doc =
      settled(co_await rt::spawn_blocking(import_job(client_.docs, pd::Capability::write(*s))), "the namespace import");
  if (!doc) co_return std::unexpected(doc.error());
  co_return wrap(std::move(*doc));
}

rt::Task<Result<std::pair<Doc, DocEvents>>> Docs::join_and_subscribe_namespace(id::NamespaceId ns,
                                                                               std::string peer) const {
  auto joining = client_.join_and_subscribe_namespace(ns.to_hex(), std::move(peer));
  auto joined = co_await std::move(joining);
  if (!joined) co_return std::unexpected(Error::transport(std::move(joined.error())));
  // The client hands back a finished core document, so wrap_core adds only the client and signer,
  // where wrap would build a new core.
  co_return std::make_pair(wrap_core(std::move(joined->first)), DocEvents(std::move(joined->second)));
}

}  // namespace velid::docs

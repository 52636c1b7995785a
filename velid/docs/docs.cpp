/*
 * Writes, deletes, queries and opens replicated documents for the node. A blocking store call is
 * packed into a job that owns its arguments, awaited on the blocking pool, and its nested answer
 * flattened by settled into one transport error or a value. Deletes, key-prefix queries and ticket
 * imports instead await the core document or the sync engine directly and translate only the
 * error. New handles are built by wrap or wrap_core, which add the client and the signer id that
 * later calls rely on.
 */
#include "velid/docs/docs.h"

#include <fmt/format.h>

#include "platform/docs/store.h"
#include "platform/runtime/blocking_pool.h"
#include "velid/docs/internal/store_call.h"

namespace velid::docs {

namespace pd = platform::docs;
namespace rt = platform::runtime;
using velid::error::Error;

using internal::author_of;
using internal::settled;

namespace {

// The jobs are made outside the coroutines: g++ 12 copies a lambda's
// captures of a coroutine's locals bit for bit.
auto set_job(const pd::Doc& doc, pd::AuthorId author, Bytes key, Bytes value) {
  // The init capture makes a non-const copy of the document; a plain capture of this const
  // reference would be a const member. Owning every argument lets the job run on another thread
  // without reaching into the coroutine's frame.
  return [doc = doc, author, key = std::move(key), value = std::move(value)]() mutable {
    auto r = doc.set(author, key, value);
    // Both branches spell out the result type because a string and an unexpected have no common
    // type for the conditional.
    return r ? pd::Result<std::string>(r->hash.to_hex()) : pd::Result<std::string>(std::unexpected(r.error()));
  };
}
auto batch_job(const pd::Doc& doc, pd::AuthorId author, std::vector<std::pair<Bytes, Bytes>>& items) {
  std::vector<pd::KeyValue> kv;
  kv.reserve(items.size());
  // Moves the bytes out of the caller's pairs, so the vector keeps its length but its contents
  // must not be read afterwards.
  for (auto& [k, v] : items) kv.push_back({std::move(k), std::move(v)});
  return [doc = doc, author, kv = std::move(kv)]() mutable {
    auto r = doc.set_durable_batch(author, kv);
    // The true is only a placeholder: settled moves a value out of the answer, which a void result
    // could not supply.
    return r ? pd::Result<bool>(true) : pd::Result<bool>(std::unexpected(r.error()));
  };
}
auto latest_job(const pd::Doc& doc, Bytes key) {
  return [doc = doc, key = std::move(key)]() mutable { return doc.query_latest_exact(key); };
}
auto contents_job(const pd::Doc& doc, std::vector<pd::ContentHash> hashes) {
  return [doc = doc, hashes = std::move(hashes)]() mutable { return doc.read_contents_if_complete(hashes); };
}
auto create_job(const std::shared_ptr<pd::Store>& store) {
  // The captured shared pointer keeps the store alive until the job has run.
  return [store] { return store->create_namespace(); };
}
auto open_job(const std::shared_ptr<pd::Store>& store, pd::NamespaceId id) {
  return [store, id] { return store->open_namespace(id); };
}

}  // namespace

rt::Task<Result<std::string>> Doc::set_bytes(std::string author, Bytes key, Bytes value) const {
  // A malformed author is refused here, before any job is queued.
  auto id = author_of(author);
  if (!id) co_return std::unexpected(id.error());
  // The last argument names the call in the error, so a job that never completes reads "the write
  // did not finish", while a store refusal keeps its own message.
  auto r =
      settled(co_await rt::spawn_blocking(set_job(core_.doc(), *id, std::move(key), std::move(value))), "the write");
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(*r);
}

rt::Task<Result<void>> Doc::set_bytes_many_durable(std::string author,
                                                   std::vector<std::pair<Bytes, Bytes>> items) const {
  auto id = author_of(author);
  if (!id) co_return std::unexpected(id.error());
  auto r = settled(co_await rt::spawn_blocking(batch_job(core_.doc(), *id, items)), "the durable batch");
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

rt::Task<Result<std::uint64_t>> Doc::del(std::string author, Bytes prefix) const {
  // The author goes on as text here, without author_of.
  auto r = co_await core_.del(std::move(author), std::move(prefix));
  if (!r) co_return std::unexpected(Error::transport(r.error()));
  co_return *r;
}

rt::Task<Result<std::vector<CoreDocEntry>>> Doc::query_key_prefix(Bytes prefix) const {
  auto r = co_await core_.query_key_prefix(std::move(prefix), std::nullopt);
  if (!r) co_return std::unexpected(Error::transport(r.error()));
  co_return std::move(*r);
}

rt::Task<Result<std::optional<CoreDocEntry>>> Doc::query_latest_exact(Bytes key) const {
  auto r = settled(co_await rt::spawn_blocking(latest_job(core_.doc(), std::move(key))), "the query");
  if (!r) co_return std::unexpected(r.error());
  // The emptiness of the optional must be tested before the entry is touched. An empty entry is a
  // deletion and is reported as none.
  if (!*r || (*r)->empty()) co_return std::optional<CoreDocEntry>{};
  co_return std::optional<CoreDocEntry>(CoreDocEntry::from(**r));
}

rt::Task<Result<std::vector<std::optional<Bytes>>>> Doc::read_entry_contents_if_complete(
    std::vector<CoreDocEntry> entries) const {
  std::vector<pd::ContentHash> hashes;
  hashes.reserve(entries.size());
  for (const auto& e : entries) {
    // All hashes are parsed before the job is made, so one bad hash fails the whole call and no
    // content is read.
    auto h = pd::parse_content_hash(e.content_hash);
    if (!h) co_return std::unexpected(Error::transport(h.error().message));
    hashes.push_back(*h);
  }
  co_return settled(co_await rt::spawn_blocking(contents_job(core_.doc(), std::move(hashes))), "the content read");
}

Result<std::vector<std::string>> Doc::sync_peers() const {
  // A missing engine is an error, so an empty list means that the engine reported no peers.
  if (!client_.engine) return std::unexpected(Error::transport("the node has no sync engine"));
  std::vector<std::string> out;
  // The call id() still means the member function: the loop variable of the same name is not in
  // scope until the body.
  for (const auto& id : client_.engine->sync_peers(id())) out.push_back(id.to_string());
  return out;
}

Result<std::string> Docs::default_author() const {
  auto a = client_.docs->default_author();
  if (!a) return std::unexpected(Error::transport(a.error().message));
  // The same hex form is what the author parameters of Doc take.
  return a->to_hex();
}

Doc Docs::wrap(pd::Doc doc) const {
  std::shared_ptr<pd::sync::Engine> eng = client_.engine;
  // Captures the engine pointer and not this, so the document can start a sync after the Docs
  // handle is gone.
  velid_transport_core::CoreDoc::StartSyncFn start =
      [eng](const pd::Doc& d, const std::vector<platform::p2p::EndpointId>& peers) -> std::expected<void, std::string> {
    auto r = eng->start_sync(d, peers);
    if (!r) return std::unexpected(r.error().message);
    return {};
  };
  const platform::p2p::SecretKey key = client_.endpoint->secret_key();
  // The signer is the public half of the very key handed to the core document below.
  std::string signer = key.public_id().to_string();
  return Doc(velid_transport_core::CoreDoc(std::move(doc), client_.blobs, key, std::move(start)), client_,
             std::move(signer));
}

Doc Docs::wrap_core(velid_transport_core::CoreDoc core) const {
  std::string signer = client_.endpoint->secret_key().public_id().to_string();
  return Doc(std::move(core), client_, std::move(signer));
}

rt::Task<Result<Doc>> Docs::create() const {
  auto r = settled(co_await rt::spawn_blocking(create_job(client_.docs)), "the namespace creation");
  if (!r) co_return std::unexpected(r.error());
  co_return wrap(std::move(*r));
}

rt::Task<Result<std::optional<Doc>>> Docs::open(pd::NamespaceId id) const {
  auto r = settled(co_await rt::spawn_blocking(open_job(client_.docs, id)), "the namespace open");
  if (!r) co_return std::unexpected(r.error());
  // A namespace the store does not hold is a successful answer with no document, distinct from the
  // failure above.
  if (!*r) co_return std::optional<Doc>{};
  co_return std::optional<Doc>(wrap(std::move(**r)));
}

rt::Task<Result<Doc>> Docs::join(std::string ticket) const {
  auto r = co_await client_.engine->import_ticket(std::move(ticket));
  // Any import failure becomes a ticket error, not a transport error, so callers can tell it from
  // the other calls' failures.
  if (!r) co_return std::unexpected(Error(velid::error::Ticket{r.error().message}));
  co_return wrap(std::move(*r));
}

}  // namespace velid::docs

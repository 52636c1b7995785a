/*
 * Turns the entries of the topology document into one shared view of the cluster and keeps it for
 * under a second. A rebuild lists the entries, sorts them by key and author, reads their blobs and
 * derives the view; positions come first, because RTT edges and declared localities count only for
 * nodes with a fresh position. Declarations are verified on the way and kept for the locality
 * getters. The cached view, the blob contents and the declarations each have their own lock, and
 * none is held across a co_await. A failed rebuild returns its error and leaves the cached view
 * and the declarations as they were.
 */
#include "velid-transport-core/topology_swarm/swarm.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <variant>

#include "platform/crypto/blake3.h"
#include "velid-transport-core/topology/records/keys.h"
#include "velid-transport-core/topology/records/records.h"

namespace velid_transport_core::topology::shared {

namespace rt = platform::runtime;
using records::parse_key;

namespace {

constexpr std::string_view kBadHash = "content hash must contain exactly 64 ASCII hexadecimal characters";

std::uint64_t now_unix_s() { return unix_now_ms() / 1000; }

// Clamps instead of wrapping, so a huge unsigned time does not turn negative.
std::int64_t as_signed(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

// An overflow is answered with the maximum, which suits its one caller: the time passed there is
// never negative, so the sum can only overflow upwards.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// now - then, saturating: a record may carry any 64-bit time, and one from
// the far past is old, never (by wrapping) in the future.
std::int64_t age_ms(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, then, &out)) {
    // The sign of then tells which way the subtraction overflowed. With now = 1 and then the
    // smallest 64-bit value, the age is the maximum and fails the age limit.
    return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The cast drops the fraction, so 999 ms gives 0. view relies on this: 0 means that less than a
// second has passed.
std::int64_t whole_seconds_since(rt::Instant then) {
  return std::chrono::duration_cast<std::chrono::seconds>(rt::now() - then).count();
}

std::optional<platform::blobs::Hash> parse_content_hash(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) {
    // The length is checked above and each digit here, so hash_from_hex sees 64 lowercase digits
    // whatever case the entry used. The casts matter because isxdigit and tolower are undefined
    // for negative char values.
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto hash = platform::blobs::hash_from_hex(lower);
  if (!hash) return std::nullopt;
  return *hash;
}

// Refusals are reusable too, so a bad statement is not verified again at each rebuild. An expiry
// equal to the current second already counts as past.
bool still_good(const CachedDeclaration& d, std::uint64_t now_s) {
  switch (d.verdict) {
    case CachedDeclaration::Verdict::Refused:
    case CachedDeclaration::Verdict::Accepted: return true;
    case CachedDeclaration::Verdict::AcceptedUntil: return d.expires_unix_s > now_s;
  }
  return false;
}

class DocSource final : public TopoSource {
 public:
  explicit DocSource(CoreDoc doc) : doc_(std::move(doc)) {}
  rt::Task<Result<std::vector<CoreDocEntry>>> list(Bytes prefix) const override {
    co_return co_await doc_.query_key_prefix(std::move(prefix), std::nullopt);
  }
  rt::Task<Result<std::vector<std::optional<Bytes>>>> fetch(std::vector<platform::blobs::Hash> hashes) const override {
    if (!doc_.blobs()) co_return std::unexpected(Error("the topology document has no blob store"));
    auto got = doc_.blobs()->get_complete(hashes);
    if (!got) co_return std::unexpected(Error("blob store read failed: " + got.error().message));
    std::vector<std::optional<Bytes>> out;
    out.reserve(got->size());
    // A blob that is not there stays in the list as an empty slot, because read_values pairs
    // results with entries by position.
    for (auto& b : *got) out.emplace_back(b ? std::optional<Bytes>(Bytes(b->begin(), b->end())) : std::nullopt);
    co_return out;
  }

 private:
  CoreDoc doc_;
};

}  // namespace

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0; the plain cast would wrap to a time in the far future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<locality::CoreDeclaredLocality> current(const std::optional<CachedDeclaration>& decl) {
  if (!decl || !decl->declared) return std::nullopt;
  if (decl->verdict == CachedDeclaration::Verdict::Refused) return std::nullopt;
  // The expiry is checked on each read, so a declaration lapses on time even if no rebuild
  // follows.
  if (decl->verdict == CachedDeclaration::Verdict::AcceptedUntil && decl->expires_unix_s <= now_unix_s())
    return std::nullopt;
  return decl->declared;
}

std::shared_ptr<const TopoSource> doc_source(CoreDoc doc) { return std::make_shared<DocSource>(std::move(doc)); }

CoreTopoSwarm::CoreTopoSwarm(std::shared_ptr<const TopoSource> source, std::string own_id, cluster::Seed seed,
                             CoreTopoSwarmConfig config)
    : source_(std::move(source)), own_id_(std::move(own_id)), seed_(seed), config_(std::move(config)) {}

std::optional<locality::CoreDeclaredLocality> CoreTopoSwarm::own_locality() const {
  std::shared_lock lock(declared_mu_);
  return current(declared_.own);
}

std::optional<locality::CoreDeclaredLocality> CoreTopoSwarm::declared_locality(std::string_view node) const {
  std::shared_lock lock(declared_mu_);
  auto it = declared_.others.find(node);
  if (it == declared_.others.end()) return std::nullopt;
  return current(it->second);
}

// self is taken by value so that the coroutine's frame keeps the swarm alive while the rebuild is
// suspended. The lock is released before rebuilding, so callers who find the view stale together
// each rebuild, and the last to finish sets the cache.
rt::Task<CoreTopoSwarm::ViewResult> CoreTopoSwarm::view(std::shared_ptr<CoreTopoSwarm> self) {
  {
    std::lock_guard lock(self->view_mu_);
    if (self->cached_ && whole_seconds_since(self->cached_->first) == 0) co_return self->cached_->second;
  }
  co_return co_await self->rebuild();
}

// The peer or node from the key is kept beside its entry, so the freshness filters need not parse
// the key again.
struct CoreTopoSwarm::Sorted {
  std::vector<CoreDocEntry> positions;
  std::vector<std::pair<std::string, CoreDocEntry>> rtt;       // (peer, entry)
  std::vector<std::pair<std::string, CoreDocEntry>> locality;  // (node, entry)
  std::uint64_t rejected = 0;
};

CoreTopoSwarm::Sorted CoreTopoSwarm::sort_entries(const std::vector<CoreDocEntry>& entries) const {
  Sorted out;
  for (const CoreDocEntry& e : entries) {
    auto key = parse_key(std::span<const std::uint8_t>(e.key));
    // A key that does not parse is passed over without counting as rejected.
    if (!key) continue;
    const std::string& node = std::visit([](const auto& k) -> const std::string& { return k.node; }, *key);
    // A node may write only under its own id. This stops one author from publishing a position or
    // locality for another.
    if (node != e.author) {
      ++out.rejected;
      continue;
    }
    if (config_.admit && !(*config_.admit)(e.author)) continue;
    if (std::holds_alternative<records::Position>(*key)) {
      // The announced length is checked before the blob is fetched, so an oversized record is
      // counted and never read. A LAN key matches none of these branches and is dropped.
      if (e.content_len > kMaxPositionBytes)
        ++out.rejected;
      else
        out.positions.push_back(e);
    } else if (const auto* rtt = std::get_if<records::Rtt>(&*key)) {
      if (e.content_len > kMaxRttBytes)
        ++out.rejected;
      else
        out.rtt.emplace_back(rtt->peer, e);
    } else if (std::holds_alternative<records::Locality>(*key)) {
      if (!config_.locality || node == own_id_) continue;
      if (e.content_len > kMaxLocalityBytes)
        ++out.rejected;
      else
        out.locality.emplace_back(node, e);
    }
  }
  return out;
}

// Works from the full listing, before sorting, so remembered contents go when their key leaves the
// document and the map cannot outgrow it.
void CoreTopoSwarm::prune_contents(const std::vector<CoreDocEntry>& entries) const {
  std::set<Bytes, KeyLess> listed;
  for (const CoreDocEntry& e : entries) listed.insert(e.key);
  std::lock_guard lock(content_mu_);
  std::erase_if(contents_, [&](const auto& kv) { return !listed.contains(kv.first); });
}

rt::Task<CoreTopoSwarm::ViewResult> CoreTopoSwarm::rebuild() {
  // One reading of the clock serves the whole rebuild, so its age and skew checks agree with each
  // other.
  const std::int64_t now = as_signed(unix_now_ms());
  auto listed = co_await source_->list(Bytes(records::kKeyPrefix.begin(), records::kKeyPrefix.end()));
  if (!listed) co_return std::unexpected(listed.error());
  prune_contents(*listed);
  Sorted sorted = sort_entries(*listed);

  cluster::TopoRecords recs;
  auto positions = co_await read_values(sorted.positions);
  if (!positions) co_return std::unexpected(positions.error());
  for (std::size_t i = 0; i < sorted.positions.size(); ++i) {
    const CoreDocEntry& e = sorted.positions[i];
    // A position whose blob is missing is skipped and not counted as rejected, since it may still
    // arrive.
    if ((*positions)[i]) recs.insert_entry(e.author, e.key, *(*positions)[i], now, config_.clock_skew);
  }
  std::set<std::string, std::less<>> fresh;
  // A time slightly ahead of ours gives a negative age and counts as fresh.
  for (const auto& [node, pos] : recs.positions)
    if (age_ms(now, pos.updated_unix_ms) <= config_.position_max_age.count()) fresh.insert(node);

  std::vector<CoreDocEntry> rtt;
  // Both ends need a fresh position. Filtering before read_values saves fetching edges that would
  // be dropped.
  for (auto& [peer, e] : sorted.rtt)
    if (fresh.contains(e.author) && fresh.contains(peer)) rtt.push_back(std::move(e));
  auto edges = co_await read_values(rtt);
  if (!edges) co_return std::unexpected(edges.error());
  for (std::size_t i = 0; i < rtt.size(); ++i)
    if ((*edges)[i]) recs.insert_entry(rtt[i].author, rtt[i].key, *(*edges)[i], now, config_.clock_skew);

  std::erase_if(sorted.locality, [&](const auto& kv) { return !fresh.contains(kv.first); });
  if (config_.locality) {
    auto refreshed = co_await refresh_declarations(sorted.locality, now, sorted.rejected);
    if (!refreshed) co_return std::unexpected(refreshed.error());
  }

  // Added this late because refresh_declarations also counts into sorted.rejected, through the
  // reference it was given.
  recs.rejected += sorted.rejected;
  std::optional<cluster::NodeFilter> filter;
  if (config_.admit) filter = *config_.admit;
  auto built = std::make_shared<const cluster::SharedView>(cluster::derive(recs, filter, seed_, now, config_.cluster));
  {
    std::lock_guard lock(view_mu_);
    cached_.emplace(rt::now(), built);
  }
  co_return built;
}

// The parameters are references into the caller's frame, which holds because rebuild awaits this
// at once. Builds a complete new map and swaps it in, so a node that is no longer in kept loses
// its declaration.
rt::Task<Result<void>> CoreTopoSwarm::refresh_declarations(
    const std::vector<std::pair<std::string, CoreDocEntry>>& kept, std::int64_t now_ms, std::uint64_t& rejected) {
  std::vector<CoreDocEntry> entries;
  entries.reserve(kept.size());
  for (const auto& kv : kept) entries.push_back(kv.second);
  auto values = co_await read_values(entries);
  if (!values) co_return std::unexpected(values.error());
  std::map<std::string, CachedDeclaration, std::less<>> before;
  {
    std::shared_lock lock(declared_mu_);
    // Copied so that reading and verifying go on without the lock and the getters are not held up.
    before = declared_.others;
  }
  const std::int64_t limit = saturating_add(now_ms, config_.clock_skew.count());
  const std::uint64_t now_s = static_cast<std::uint64_t>(now_ms) / 1000;
  std::map<std::string, CachedDeclaration, std::less<>> after;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Without a value the node gets no entry in the new map, so its earlier declaration is dropped
    // too.
    if (!(*values)[i]) continue;
    const std::string& node = kept[i].first;
    auto record = records::decode_locality(*(*values)[i]);
    if (!record || record->updated_unix_ms > limit) {
      ++rejected;
      continue;
    }
    const Digest digest = platform::crypto::blake3(platform::crypto::ByteView(
        reinterpret_cast<const std::uint8_t*>(record->statement.data()), record->statement.size()));
    auto old = before.find(node);
    // The old result is reused only for the same statement, verified recently and not expired. The
    // copy keeps its old verified_at, so reuse does not put off the next verification.
    if (old != before.end() && old->second.statement_digest == digest &&
        whole_seconds_since(old->second.verified_at) < kReverifyAfter.count() && still_good(old->second, now_s)) {
      after.emplace(node, old->second);
      continue;
    }
    CachedDeclaration fresh{.verified_at = rt::now(), .statement_digest = digest};
    // If verification fails, declared stays empty and the getters answer nothing for this node,
    // but the entry is still stored so that the digest check can find it next time.
    if (auto verified = config_.locality->verify(node, record->statement)) {
      fresh.verdict =
          verified->expires_unix_s ? CachedDeclaration::Verdict::AcceptedUntil : CachedDeclaration::Verdict::Accepted;
      fresh.expires_unix_s = verified->expires_unix_s.value_or(0);
      fresh.declared = verified->declared;
    }
    after.emplace(node, std::move(fresh));
  }
  std::unique_lock lock(declared_mu_);
  // The map is replaced in one step under the exclusive lock, so a reader sees the old set or the
  // new one, never a mixture.
  declared_.others = std::move(after);
  co_return Result<void>{};
}

// Returns one slot per entry, in the same order; a slot is empty when the blob is neither stored
// nor remembered.
rt::Task<Result<std::vector<std::optional<Bytes>>>> CoreTopoSwarm::read_values(
    std::vector<CoreDocEntry> entries) const {
  std::vector<platform::blobs::Hash> hashes;
  hashes.reserve(entries.size());
  for (const CoreDocEntry& e : entries) {
    auto hash = parse_content_hash(e.content_hash);
    // One malformed hash fails the whole call, and with it the rebuild, instead of leaving out
    // that entry.
    if (!hash) co_return std::unexpected(Error(std::string(kBadHash)));
    hashes.push_back(*hash);
  }
  std::vector<std::optional<Bytes>> got;
  if (!hashes.empty()) {
    auto fetched = co_await source_->fetch(hashes);
    if (!fetched) co_return std::unexpected(fetched.error());
    // Results are matched to entries by index, so another count would pair them wrongly or read
    // past the end.
    if (fetched->size() != entries.size())
      co_return std::unexpected(Error("the blob store answered for another number of blobs than asked"));
    got = std::move(*fetched);
  }
  std::lock_guard lock(content_mu_);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (got[i]) {
      contents_[entries[i].key] = *got[i];
    } else if (auto it = contents_.find(entries[i].key); it != contents_.end()) {
      // Contents are remembered by key, not by hash. When an entry has changed but its new blob
      // has not arrived, the last bytes read under that key stand in, and the record's own time
      // still decides whether it is fresh.
      got[i] = it->second;
    }
  }
  co_return got;
}

}  // namespace velid_transport_core::topology::shared

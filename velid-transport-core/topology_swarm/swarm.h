// The topology swarm: reads the records of the shared topology document,
// checks them, keeps the verified locality declarations of the other nodes
// and derives the shared view of all nodes, cached for one second.
//
//   auto swarm = std::make_shared<CoreTopoSwarm>(doc_source(doc), own_id, seed, config);
//   auto view = co_await CoreTopoSwarm::view(swarm);   // shared SharedView, or the error
//   auto peer = swarm->declared_locality(peer_id);      // accepted and unexpired, else none
//
// A bad record never fails the view: a record under another node's key, one
// over its size limit, undecodable or dated past now + the clock-skew
// allowance is counted in the view's `rejected`. The view fails only when
// the document cannot be listed, an entry's content hash is malformed or the
// blob store fails; the cached view and the declarations stay as they were.
// A record whose new content is not yet complete locally is read with the
// key's last good content.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/blobs/hash.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/docs_client/docs_client.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/topology/cluster/cluster.h"
#include "velid-transport-core/topology/locality.h"

namespace velid_transport_core::topology::shared {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// Orders keys by their bytes as one memcmp over the shorter length. (The
// vectors' own <=> is the same order, but g++ 12 at -O3 reads its inlined
// length as unbounded and fails the build with -Wstringop-overread.)
struct KeyLess {
  bool operator()(const Bytes& a, const Bytes& b) const noexcept {
    const std::string_view x(reinterpret_cast<const char*>(a.data()), a.size());
    const std::string_view y(reinterpret_cast<const char*>(b.data()), b.size());
    return x < y;
  }
};

// Size limits of one record's content.
inline constexpr std::size_t kMaxPositionBytes = 4096;
inline constexpr std::size_t kMaxRttBytes = 256;
inline constexpr std::size_t kMaxLocalityBytes = 25'600;
// How long a verification outcome is reused while the statement is unchanged.
inline constexpr std::chrono::seconds kReverifyAfter{60};

// Wall-clock milliseconds since the Unix epoch: 0 before it, saturating.
std::uint64_t unix_now_ms();

// One node's verification outcome.
struct CachedDeclaration {
  enum class Verdict : std::uint8_t { Accepted, AcceptedUntil, Refused };
  Verdict verdict = Verdict::Refused;
  std::uint64_t expires_unix_s = 0;  // AcceptedUntil only
  std::optional<locality::CoreDeclaredLocality> declared;
  platform::runtime::Instant verified_at{};
  Digest statement_digest{};
};

struct DeclaredState {
  std::optional<CachedDeclaration> own;
  std::map<std::string, CachedDeclaration, std::less<>> others;  // by node id (hex)
};

// The declared locality when accepted and unexpired (expiry after now in
// whole Unix seconds), else none.
std::optional<locality::CoreDeclaredLocality> current(const std::optional<CachedDeclaration>& decl);

// Where the swarm reads its document: the entries under a key prefix and
// the bytes of blobs complete locally (one answer per hash, in order).
class TopoSource {
 public:
  virtual ~TopoSource() = default;
  virtual platform::runtime::Task<Result<std::vector<CoreDocEntry>>> list(Bytes prefix) const = 0;
  virtual platform::runtime::Task<Result<std::vector<std::optional<Bytes>>>> fetch(
      std::vector<platform::blobs::Hash> hashes) const = 0;
};

// A replicated document and its blob store as a source.
std::shared_ptr<const TopoSource> doc_source(CoreDoc doc);

struct CoreTopoSwarmConfig {
  std::vector<std::string> bootstrap;  // kept for the code that attaches a swarm
  cluster::ClusterParams cluster;
  std::chrono::milliseconds position_max_age{0};
  std::chrono::milliseconds clock_skew{0};
  std::optional<std::function<bool(std::string_view)>> admit;
  std::optional<locality::CoreLocalitySource> locality;
};

class CoreTopoSwarm {
 public:
  using ViewResult = Result<std::shared_ptr<const cluster::SharedView>>;

  CoreTopoSwarm(std::shared_ptr<const TopoSource> source, std::string own_id, cluster::Seed seed,
                CoreTopoSwarmConfig config);

  std::optional<locality::CoreDeclaredLocality> own_locality() const;
  std::optional<locality::CoreDeclaredLocality> declared_locality(std::string_view node) const;

  // The shared view, rebuilt when the cached one is a second old or more.
  static platform::runtime::Task<ViewResult> view(std::shared_ptr<CoreTopoSwarm> self);

  // The content of each entry, index for index: the bytes complete here,
  // else the key's last good content, else none.
  platform::runtime::Task<Result<std::vector<std::optional<Bytes>>>> read_values(
      std::vector<CoreDocEntry> entries) const;

  const std::string& own_id() const { return own_id_; }

 private:
  struct Sorted;
  platform::runtime::Task<ViewResult> rebuild();
  Sorted sort_entries(const std::vector<CoreDocEntry>& entries) const;
  platform::runtime::Task<Result<void>> refresh_declarations(
      const std::vector<std::pair<std::string, CoreDocEntry>>& kept, std::int64_t now_ms, std::uint64_t& rejected);
  void prune_contents(const std::vector<CoreDocEntry>& entries) const;

  std::shared_ptr<const TopoSource> source_;
  std::string own_id_;
  cluster::Seed seed_;
  CoreTopoSwarmConfig config_;

  mutable std::mutex view_mu_;
  std::optional<std::pair<platform::runtime::Instant, std::shared_ptr<const cluster::SharedView>>> cached_;
  mutable std::shared_mutex declared_mu_;
  DeclaredState declared_;
  mutable std::mutex content_mu_;
  mutable std::map<Bytes, Bytes, KeyLess> contents_;
};

}  // namespace velid_transport_core::topology::shared

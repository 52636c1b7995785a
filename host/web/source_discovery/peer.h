// Source-discovery peers: the answer to a browser's data-only offer and the
// peer task that runs on after it. Before it lists anything the peer proves
// that the browser at the other end of the DTLS handshake wrote the offer
// (its certificate's SHA-256 is the offer's fingerprint), that the viewer
// holds a current "velid" ID token whose nonce is the challenge just issued
// for this connection and whose subject is the relayed one, and that the
// access policy admits that subject; then the paged listing runs until the
// identity's expiry.
//
//   Discovery discovery({.loop = loop, .authority = authority, .read_catalog = read});
//   auto slot = discovery.pool()->reserve();     // none: 429 "source catalog busy"
//   auto answer = co_await discovery.offer_with_policy(subject, offer, servers, std::move(*slot), policy);
//
// At most four peers (the pool) and four peer connections (the transport
// permits) live at once; both belong to one `Discovery`, which the
// composition owns. A peer ends on the first of: the serving run stopped,
// eviction from the pool, 60 s without an accepted identity, the channel
// closed, the identity's expiry, or any failure; ending closes the peer
// connection, then returns its permit and frees its place. Nothing here
// logs, so no token, nonce or subject reaches a log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/web/source_discovery/error.h"
#include "host/web/source_discovery/listing.h"
#include "host/web/source_discovery/peer_pool.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/ice_agent.h"

namespace tavric_host::source_discovery {

inline constexpr std::string_view kProvider = "velid";
inline constexpr std::string_view kChannelLabel = "sources";
inline constexpr std::size_t kMaxInbound = 16384;
inline constexpr std::size_t kTransports = 4;

// The serving run as discovery sees it: none while discovery is unavailable
// (a device-access hook, the registry stopping, no current "velid" provider).
struct DiscoveryContext {
  std::string node_id;
  platform::runtime::CancellationToken run;
};

// What a verified ID token says.
struct VerifiedClaims {
  std::string subject;
  std::string nonce;
  std::uint64_t expiry = 0;  // Unix seconds
};

// The authorisation state's part in discovery. `verify` is the OpenID
// Connect verifier's check of an ID token, which may fetch the provider's
// signing keys, so it is awaited.
class DiscoveryAuthority {
 public:
  virtual ~DiscoveryAuthority() = default;
  virtual std::optional<DiscoveryContext> discovery_context() = 0;
  virtual std::uint64_t unix_now() = 0;
  virtual platform::runtime::Task<Result<VerifiedClaims>> verify(std::string provider, std::string token,
                                                                 std::uint64_t now) = 0;
};

struct DiscoveryOptions {
  std::shared_ptr<platform::webrtc::IceLoop> loop;
  std::shared_ptr<DiscoveryAuthority> authority;
  std::function<platform::runtime::Task<Result<CatalogAnswer>>(std::string)> read_catalog;
  // Interfaces to gather host candidates on; every interface when empty.
  std::vector<std::string> local_addresses{};
  platform::runtime::Duration setup_limit = std::chrono::seconds(60);
};

class Discovery {
 public:
  explicit Discovery(DiscoveryOptions options);

  const std::shared_ptr<PeerPool>& pool() const { return pool_; }

  // Answers the offer and starts its peer; errors: "expected one data
  // channel", "host unavailable", the fingerprint's, the stack's, or the
  // peer's failure before it could answer. The slot is freed on any error.
  platform::runtime::Task<Result<std::string>> offer_with_policy(std::string subject, std::string offer,
                                                                 std::vector<platform::webrtc::IceServer> ice_servers,
                                                                 PeerSlot slot, SubjectPolicy policy);

 private:
  DiscoveryOptions options_;
  std::shared_ptr<PeerPool> pool_;
  std::shared_ptr<platform::runtime::Semaphore> transports_;
};

}  // namespace tavric_host::source_discovery

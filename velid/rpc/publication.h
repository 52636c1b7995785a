// A started server's publication: the lease timing from the settings, the
// start (publication step, manifest mode, lease publisher and its first
// leases), the withdrawal at stop (leases first, then the entries), the drain
// hand-over, the lease plan handed to the HTTP exposure and the registry
// flush before the stop's deadline.
//
//   auto timing = LeaseTiming::from_settings(1s, 3s);
//   auto pub = co_await ServerPublication::start(node, publishables, ref, ManifestPublication::BestEffort, 60,
//                                                *timing, identity);
//   co_await pub->withdraw();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "velid/rpc/drain.h"
#include "velid/rpc/leases.h"
#include "velid/rpc/surface.h"

namespace velid::rpc::publication {

template <typename T>
using Result = std::expected<T, error::Error>;

enum class ManifestPublication : std::uint8_t { Disabled = 0, BestEffort = 1, Strict = 2 };

struct LeaseTiming : leases::LeaseTiming {
  // Refresh 60 s and ttl 180 s when unset; refresh above zero, ttl longer
  // than refresh and at most 3600 s.
  static Result<LeaseTiming> from_settings(std::optional<std::chrono::nanoseconds> refresh,
                                           std::optional<std::chrono::nanoseconds> ttl);
};

// What the HTTP exposure's lease advertiser takes over from a started
// server: the registry the publication wrote into (none when it was
// skipped: the advertiser opens the reference itself), the exposure's
// protocol, the configured reference, the node and the lease publisher.
struct ExposeLeasePlan {
  std::optional<docs::Doc> registry;
  std::string alpn;
  std::optional<std::string> reference;
  std::shared_ptr<node::Node> node;
  std::shared_ptr<leases::LeasePublisher> leases;
};

class ServerPublication {
 public:
  static platform::runtime::Task<Result<std::shared_ptr<ServerPublication>>> start(
      std::shared_ptr<node::Node> node, std::vector<surface::Publishable> publishables,
      std::optional<std::string> reference, ManifestPublication mode, std::int32_t clock_leeway, LeaseTiming timing,
      std::shared_ptr<baseline::NodeIdentityHandle> identity);

  platform::runtime::Task<void> withdraw();
  void configure_drain(drain::DrainShared& drain, std::chrono::nanoseconds grace) const;
  ExposeLeasePlan expose_lease_plan(std::shared_ptr<node::Node> node, std::string alpn) const;

  const surface::StartPublication& outcome() const { return outcome_; }
  const std::shared_ptr<leases::LeasePublisher>& leases() const { return leases_; }
  const std::optional<std::string>& reference() const { return reference_; }

  ServerPublication(surface::StartPublication outcome, std::optional<std::string> reference,
                    std::shared_ptr<leases::LeasePublisher> leases, std::optional<surface::Advertised> withdrawal)
      : outcome_(std::move(outcome)),
        reference_(std::move(reference)),
        leases_(std::move(leases)),
        withdrawal_(
            std::make_shared<platform::runtime::Mutex<std::optional<surface::Advertised>>>(std::move(withdrawal))) {}

 private:
  surface::StartPublication outcome_;
  std::optional<std::string> reference_;
  std::shared_ptr<leases::LeasePublisher> leases_;
  std::shared_ptr<platform::runtime::Mutex<std::optional<surface::Advertised>>> withdrawal_;
};

// Pushes the document to the peers it synced with, within the time left.
platform::runtime::Task<void> flush(docs::Doc registry, platform::runtime::Instant deadline);

}  // namespace velid::rpc::publication

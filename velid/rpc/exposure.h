// What a server start needs of an HTTP exposure: the handler of the
// connections accepted on its protocol, and the advertiser that keeps its
// exposed names discoverable (the pseudo services "http:<name>" in the
// node's identity and, under a lease plan, their endpoint leases). The
// exposure module supplies it (`velid::expose::Expose`), so the runtime does
// not depend on it.
//
//   builder.with_expose(alpn, expose);                      // a shared `Exposure`
//   auto advertiser = co_await expose->advertise(identity, plan);   // at start
//   auto doc = co_await advertiser->withdraw();            // at stop; the doc to flush
#pragma once

#include <memory>
#include <optional>

#include "platform/runtime/task.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid/rpc/baseline/identity_handle.h"
#include "velid/rpc/publication.h"

namespace velid::rpc::exposure {

// A running advertiser. Dropping it ends its loop and nothing else: the
// leases it published then lapse at their expiry.
class Advertiser {
 public:
  virtual ~Advertiser() = default;
  // Ends the loop and withdraws every lease it published; the registry
  // document it wrote into, when it opened one, for the stop's flush.
  virtual platform::runtime::Task<std::optional<docs::Doc>> withdraw() = 0;
};

class Exposure {
 public:
  virtual ~Exposure() = default;
  // One connection accepted on the exposure's protocol.
  virtual void handle(velid_transport_core::CoreConnection conn) const = 0;
  // Runs the first synchronisation at once (its failures are warnings, never
  // errors), then starts the loop that follows the exposed names. Without a
  // plan no leases are published; without an identity no pseudo services set.
  virtual platform::runtime::Task<std::unique_ptr<Advertiser>> advertise(
      std::shared_ptr<baseline::NodeIdentityHandle> identity,
      std::optional<publication::ExposeLeasePlan> plan) const = 0;
};

}  // namespace velid::rpc::exposure

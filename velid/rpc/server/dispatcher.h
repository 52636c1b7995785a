// Routing of every incoming call, in one synchronous step and one fixed
// order of checks: closed server, reverse calls, header, clock reading,
// service name, draining, target, method, response buffer, serialisation
// mode, held lease, foreign admission, caller admission, clock observation,
// identity, sessions, deadline, drain ticket and the capability gate. The
// first failing check refuses the call with its status (not yet stamped
// with the node clock); otherwise the call is routed, ready to run or
// waiting for the authenticator.
//
//   Dispatcher d(std::move(config));
//   Route r = d.route_unstamped(parts);
//   if (auto* refused = std::get_if<RpcStatus>(&r)) reject_now(parts.responses, hlc::stamped(*refused, clock));
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "velid-transport-core/reactor/call.h"
#include "velid/error/error.h"
#include "velid/rpc/admission.h"
#include "velid/rpc/auth.h"
#include "velid/rpc/deadline.h"
#include "velid/rpc/drain.h"
#include "velid/rpc/foreign/foreign.h"
#include "velid/rpc/held.h"
#include "velid/rpc/identity.h"
#include "velid/rpc/observe.h"
#include "velid/rpc/server/parts.h"
#include "velid/rpc/server/service.h"
#include "velid/rpc/sessions.h"

namespace velid::rpc::server {

using sessions::ServiceKey;
using velid_transport_core::envelope::StreamHeader;
using ServiceMap = std::map<ServiceKey, std::shared_ptr<ServiceDispatch>>;
using FactoryMap = std::map<ServiceKey, sessions::SessionFactory>;
using Attributes = std::map<std::string, std::string>;

inline constexpr std::uint64_t kMaxResponseBuffer = 134'217'728;
inline constexpr std::string_view kSessionClose = "velid.session/close";

// Services added after start; filled and emptied by the serving side.
struct LateServices {
  std::shared_ptr<const ServiceMap> shared = std::make_shared<const ServiceMap>();
  std::shared_ptr<const ServiceMap> sessions = std::make_shared<const ServiceMap>();
  std::shared_ptr<const FactoryMap> factories = std::make_shared<const FactoryMap>();
  std::shared_ptr<foreign::Foreign> foreign;
};

class LateSlot {
 public:
  std::shared_ptr<const LateServices> get() const;
  void set(std::shared_ptr<const LateServices> services);
  std::shared_ptr<const LateServices> clear();

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const LateServices> services_;
};

struct NativeTarget {
  std::shared_ptr<ServiceDispatch> service;
};
struct ForeignTarget {
  std::shared_ptr<const foreign::ForeignService> service;
  std::shared_ptr<foreign::ForeignSession> session;
};
using Target = std::variant<NativeTarget, ForeignTarget>;

struct Routed {
  StreamHeader header;
  ServiceKey key;
  std::optional<std::string> transport_peer;
  Target target;
  std::optional<platform::runtime::Instant> deadline;
  Attributes attributes;  // only when ready
  std::shared_ptr<const identity::ForwardedIdentity> forwarded;
  std::shared_ptr<const admission::CallerAdmission> admission;
  std::optional<foreign::DispatchPermit> permit;
  std::optional<drain::DrainTicket> ticket;
  std::uint32_t method_idx = 0;
  bool session_scoped = false;
  bool forwarded_applied = false;
  bool session_close = false;
  std::uint64_t response_limit = kMaxResponseBuffer;
};

struct Ready {
  Routed routed;
};
struct Authenticate {
  Routed routed;
};
using Route = std::variant<Ready, Authenticate, RpcStatus>;

// The session-close control call's target: no methods, answers nothing itself.
class SessionControl final : public ServiceDispatch {
 public:
  std::string name() const override { return ""; }
  std::int32_t version() const override { return 0; }
  platform::runtime::Task<void> dispatch(std::string method, Call call) override;
};

struct DispatcherConfig {
  std::optional<std::uint64_t> response_buffer_limit;
  std::optional<std::chrono::nanoseconds> default_timeout = std::chrono::seconds(300);
  std::shared_ptr<const ServiceMap> shared = std::make_shared<const ServiceMap>();
  std::shared_ptr<const ServiceMap> sessions = std::make_shared<const ServiceMap>();
  std::shared_ptr<const FactoryMap> factories = std::make_shared<const FactoryMap>();
  std::shared_ptr<sessions::SessionStore> store = std::make_shared<sessions::SessionStore>();
  auth::AttributeStore attributes;
  deadline::DeadlineQueue deadlines;
  std::shared_ptr<foreign::Foreign> foreign;  // none: an empty registry
  std::shared_ptr<drain::DrainShared> drain = std::make_shared<drain::DrainShared>();
  std::shared_ptr<held::HeldResources> held;  // none until installed
  std::shared_ptr<auth::Authenticator> authenticator;
  std::shared_ptr<identity::LiveIdentity> identity = std::make_shared<identity::LiveIdentity>();
  // Each call gets one snapshot of these.
  std::shared_ptr<baseline::LiveProperties> properties = std::make_shared<baseline::LiveProperties>();
  std::shared_ptr<LateSlot> late;  // none: the server has no late surface
  std::shared_ptr<velid_transport_core::hlc::Hlc> clock;
};

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherConfig config);

  Route route_unstamped(const CallParts& parts) const;
  velid_transport_core::reactor::SharedResolver frame_limit_resolver() const;
  // Hands a ready foreign call to the foreign registry.
  void deliver_foreign(Routed routed, CallParts parts, observe::CallObs obs) const;
  // The body of one routed call: authentication where pending, then the
  // handler raced against the server closing, the peer cancelling and the
  // deadline; exactly one final status ends it.
  static platform::runtime::Task<void> complete_observed(Dispatcher d, CallParts parts, Routed routed, bool ready,
                                                         observe::CallObs obs);

  const DispatcherConfig& config() const { return c_; }
  std::shared_ptr<const ServiceDispatch> session_control() const { return control_; }

 private:
  struct Lookup;
  std::optional<Lookup> lookup(const ServiceKey& key, bool& surface_inactive) const;
  std::variant<Attributes, RpcStatus> early_identity(
      const CallParts& parts, const StreamHeader& header, const admission::CallerAdmission* admission,
      std::shared_ptr<const identity::ForwardedIdentity>& forwarded) const;
  Route route_session_close(const CallParts& parts, StreamHeader header) const;
  std::optional<RpcStatus> check_limits(const CallParts& parts, const StreamHeader& h, const Lookup& found,
                                        Routed& routed) const;
  std::optional<RpcStatus> resolve_session(const CallParts& parts, const Lookup& found, bool pending,
                                           Routed& routed) const;
  Route finish_route(Routed routed, bool pending) const;

  struct AuthResult;
  platform::runtime::Task<AuthResult> authenticate_step(CallParts& parts, Routed& routed) const;
  platform::runtime::Task<void> close_session(CallParts parts, Routed routed, observe::CallObs obs) const;
  platform::runtime::Task<void> serve_native(CallParts parts, Routed routed, observe::CallObs obs) const;

  DispatcherConfig c_;
  std::shared_ptr<SessionControl> control_;
};

// 5 "service '{}' v{} not found".
RpcStatus not_found(const StreamHeader& header);
// The header's metadata pairs; a repeated key keeps the later value.
Attributes metadata_map(const StreamHeader& header);
// 7 "capability check failed for '{}.{}'" when a present requirement is not met.
std::optional<RpcStatus> gate3(const ServiceDispatch& service, const StreamHeader& header, const Attributes& attrs);
// The value in 1..=134217728, else the range error.
std::expected<std::uint64_t, velid::error::Error> check_response_buffer_bytes(std::string_view setting,
                                                                              std::uint64_t value);
// Opens the observation for the routed call and hands it the drain ticket.
void open_routed(observe::CallObs& obs, Routed& routed, std::string_view peer);
// Applies the routed call's forwarded identity once (the caller text becomes its principal).
void apply_forwarded(Routed& routed, CallParts& parts, std::optional<std::string>& transport_peer,
                     observe::CallObs& obs);

}  // namespace velid::rpc::server

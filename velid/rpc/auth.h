// Where a caller's attributes come from: the attributes configured per
// peer, a pluggable source (which may also admit callers), and a role cache
// that limits a sourced peer's roles while its source generation holds.
//
//   auto [attrs, sourced] = store.resolve(peer_id);
//   auto req = auth::require_role("velid.internal");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "platform/runtime/task.h"
#include "velid-transport-core/contract/model.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid/rpc/admission.h"

namespace velid::rpc::auth {

using Attributes = std::map<std::string, std::string>;
using velid_transport_core::contract::CapabilityRequirement;

// Exactly this one role.
CapabilityRequirement require_role(std::string role);

class AttributeSource {
 public:
  virtual ~AttributeSource() = default;
  // The peer's attributes and the source's generation for them.
  virtual std::optional<std::pair<Attributes, std::uint64_t>> attributes(const std::string& peer) = 0;
  virtual std::shared_ptr<const admission::CallerAdmission> admission(const std::string& caller) = 0;
};

// What an authenticator is given about a call.
struct AuthContext {
  std::string peer;
  std::string service;
  std::string method;
  Attributes metadata;
  std::int32_t session_id = 0;
};

struct AuthOutcome {
  std::optional<std::string> principal;
  Attributes attributes;
};

// The application's hook that establishes who a caller is.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual platform::runtime::Task<std::expected<AuthOutcome, velid_transport_core::envelope::RpcStatus>> authenticate(
      AuthContext context) = 0;
};

struct Resolved {
  Attributes attributes;
  bool sourced = false;
};

class AttributeStore {
 public:
  AttributeStore();

  Resolved resolve(const std::string& peer) const;
  std::optional<std::pair<Attributes, std::uint64_t>> sourced(const std::string& peer) const;
  std::shared_ptr<const admission::CallerAdmission> admission(const std::string& caller) const;

  void set_peer_attributes(const std::string& peer, Attributes attributes) const;
  void set_source(std::shared_ptr<AttributeSource> source) const;
  bool has_source() const { return source() != nullptr; }
  void cache_roles(const std::string& peer, std::uint64_t generation, std::set<std::string> roles) const;
  bool has_cached_roles(const std::string& peer) const;

 private:
  struct Peers {
    mutable std::shared_mutex mu;
    std::map<std::string, Attributes> map;
  };
  struct Slot {
    mutable std::shared_mutex mu;
    std::shared_ptr<AttributeSource> source;
  };
  struct RoleCache {
    mutable std::shared_mutex mu;
    std::map<std::string, std::pair<std::uint64_t, std::set<std::string>>> map;
  };
  std::shared_ptr<AttributeSource> source() const;
  void evict(const std::string& peer, std::optional<std::uint64_t> unless_generation) const;

  std::shared_ptr<Peers> peers_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<RoleCache> roles_;
};

}  // namespace velid::rpc::auth

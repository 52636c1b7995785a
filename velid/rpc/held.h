// The resources this node holds under lease, as the lease side fills them
// in, and the refusal a call gets when it names a resource held elsewhere
// (or under an older epoch than it requires).
//
//   if (auto refusal = held.check("printer-1", "6")) return *refusal;  // 9, not dispatched
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/lease/lease.h"

namespace velid::rpc::held {

using velid_transport_core::envelope::RpcStatus;

struct Held {
  std::uint64_t epoch = 0;
  std::optional<velid_transport_core::lease::LeaseProbe> probe;
  bool held = false;
};

enum class HeldState : std::uint8_t { NotHeld = 0, Held = 1, Unknown = 2 };

class HeldResources {
 public:
  HeldResources() : inner_(std::make_shared<Inner>()) {}

  void set(const std::string& name, Held held) const;
  void remove(const std::string& name) const;
  std::pair<std::uint64_t, HeldState> get(const std::string& name) const;
  // None when held at an epoch at or above the required one; else the
  // not-dispatched 9 "this node does not hold {name}".
  std::optional<RpcStatus> check(const std::string& name, std::optional<std::string_view> required_epoch) const;

 private:
  struct Inner {
    mutable std::shared_mutex mu;
    std::map<std::string, Held> map;
  };
  std::shared_ptr<Inner> inner_;
};

// Digits after an optional single '+', within 64 bits; anything else is 0.
std::uint64_t parse_epoch(std::optional<std::string_view> text);

}  // namespace velid::rpc::held

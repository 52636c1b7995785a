// Scripted services for client tests on real nodes.
//
//   auto grantor = std::make_shared<ScriptedGrantor>();
//   grantor->answer(decision);              // every "inspect" answers this, counted
//   auto echo = std::make_shared<HolderEcho>("svc.echo");
//   echo->refuse_epoch(7);                  // calls tagged with epoch 7 get "velid.lease.not_holder"
//   echo->epochs();                         // the "velid.lease.epoch" of each call answered, in order
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velid/rpc/lease/messages.h"
#include "velid/rpc/server/call.h"
#include "velid/rpc/server/service.h"

namespace velid::testing {

// "velid.lease.Grantor" version 1: "inspect" answers the scripted decision
// for the queried resource; any other method, or a query that does not
// decode, is refused with status 3.
class ScriptedGrantor final : public rpc::server::ServiceDispatch {
 public:
  std::string name() const override { return "velid.lease.Grantor"; }
  std::int32_t version() const override { return 1; }
  platform::runtime::Task<void> dispatch(std::string method, rpc::server::Call call) override;

  void answer(rpc::lease::LeaseDecision d);
  int inspects() const { return inspects_.load(); }

 private:
  mutable std::mutex mu_;
  rpc::lease::LeaseDecision decision_;
  std::atomic<int> inspects_{0};
};

// Answers every call with its request. A call tagged with a refused epoch
// is answered with status 9 and "velid.lease.not_holder" = "true".
class HolderEcho final : public rpc::server::ServiceDispatch {
 public:
  explicit HolderEcho(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::int32_t version() const override { return 1; }
  platform::runtime::Task<void> dispatch(std::string method, rpc::server::Call call) override;

  void refuse_epoch(std::int64_t epoch);
  std::vector<std::string> epochs() const;

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::optional<std::int64_t> refused_;
  std::vector<std::string> epochs_;
};

}  // namespace velid::testing

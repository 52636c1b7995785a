// The source of targets of one call on a selecting channel, and the channel
// state that builds it. A call's source gathers candidates, judges them,
// picks one and, while candidates exist that cannot be judged yet, waits a
// bounded time; a target whose selector has a `holder=` term is sent to the
// node that holds that resource lease, as its `holder_via` authority says,
// tagged with the lease epoch.
//
//   auto state = SelectingChannel::create(selection);      // selection::Selection
//   channel::Channel ch = state->channel();
//   auto reply = co_await ch.unary_marked(header, request, options, 1);
//
// Waits: a pass that finds only unread nodes sleeps their wait (at least
// 50 ms) and tries again while the budget lasts (the call's time left, or
// the attempt time-out × attempts); the holder path looks again after
// 0.5 s, 1 s, then every 2 s, each pause cut to the time left. Nothing
// survives the call but what the selection keeps.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "velid/connect/channel/channel.h"
#include "velid/connect/selection/selection.h"

namespace velid::connect::selecting {

using channel::CallOptions;
using error::Error;
using platform::runtime::Duration;
using platform::runtime::Task;
using policy::Choice;
using policy::Timeout;
using selection::PassResult;
using selection::ResolvedTarget;

// The holder path's pause between lookups: the first, doubled after each
// pause up to the last.
inline constexpr Duration kHolderFirstPause = std::chrono::milliseconds(500);
inline constexpr Duration kHolderMaxPause = std::chrono::seconds(2);

class Selecting : public channel::SelectingSource {
 public:
  Selecting(select::Selector selector, std::shared_ptr<selection::Selection> selection, std::string service,
            std::shared_ptr<const ResolvedTarget> target, holder::ClientCall client)
      : selector_(std::move(selector)),
        selection_(std::move(selection)),
        service_(std::move(service)),
        target_(std::move(target)),
        client_(std::move(client)) {}

  Task<std::expected<Choice, Error>> choose(Timeout left, const std::set<std::string>& tried) override;
  void not_holder(const policy::LeaseTag& lease) override;
  Task<std::expected<std::shared_ptr<const rpc::client::RpcConnection>, Error>> connect(const policy::Pick& pick,
                                                                                        Timeout limit) override;
  double random() override { return selection_->random(); }
  const config::connect::CallPolicy& policy() const override { return target_->policy; }

  const select::Selector& selector() const { return selector_; }

 private:
  Task<std::expected<Choice, Error>> choose_holder(std::string resource, Timeout left);
  Task<std::expected<selection::Gathered, Error>> gather(Duration registry_wait);
  Task<std::expected<PassResult, Error>> pass(Timeout left, const std::set<std::string>& tried);
  // A reason to wait, or the holder's pick, or an error ending the call.
  struct HolderCheck;
  Task<std::expected<HolderCheck, Error>> check_holder(const std::string& resource, const std::string& holder,
                                                       std::uint64_t epoch);

  select::Selector selector_;
  std::shared_ptr<selection::Selection> selection_;
  std::string service_;
  std::shared_ptr<const ResolvedTarget> target_;
  holder::ClientCall client_;
  std::atomic<bool> holder_stale_{false};
};

// The state every clone of a selecting channel shares.
class SelectingChannel : public channel::Selection, public std::enable_shared_from_this<SelectingChannel> {
  struct Private {};

 public:
  SelectingChannel(Private, std::shared_ptr<selection::Selection> selection) : selection_(std::move(selection)) {}
  static std::shared_ptr<SelectingChannel> create(std::shared_ptr<selection::Selection> selection);

  std::unique_ptr<channel::SelectingSource> source(std::string_view service, const CallOptions& options) override;
  channel::Channel channel() { return channel::Channel::selecting(shared_from_this()); }
  const std::shared_ptr<selection::Selection>& selection() const { return selection_; }
  // The channel's unary call while some clone of the channel lives.
  holder::ClientCall client_call();

 private:
  std::shared_ptr<selection::Selection> selection_;
};

}  // namespace velid::connect::selecting
